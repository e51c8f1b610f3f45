// Previews of photos, HEIC, RAW, TIFF/AVIF and videos, decoded and scaled with
// the web view's own image decoder, canvas and video element.
import { IS_DESKTOP } from '../shell/bridge';
import { fileUrl, readFile, readFileRange } from '../shell/fs';
import { isVideoFrameTooLarge, readImageJpeg, readImageRgba, readVideoFrame, type RgbaImage, type VideoFrameImage } from '../shell/image';
import { readCr3Orientation, readSlice, readVideoTrackHeader, shellFiles, type MediaFiles, type Rotation, type TrackHeader } from './media';
import { decodeFrameAt, openMp4, supportsWebCodecs } from './mp4Frames';
import { matrixOf, scalePicture, SCALABLE_FORMATS } from './frameScale';
import { findLargestJpeg, findLargestJpegIn } from './jpegScan';
import { lowerExtension } from '../common/paths';
import { heicToJpeg } from './heic';
import { extractDocumentText } from './document';
import { admitDataUrl, admitPicture, claimOfPicture, isImageTooLarge, PICTURE_MIME, tooLargeText, webViewDecodes, withinBudget, type PictureClaim, type PictureFormat } from '../common/pictureClaim';
import type { ContentPreview } from './types';

export type { ContentPreview } from './types';
export { findLargestJpeg } from './jpegScan';

/** Default bound on the longer side of a preview. */
export const PREVIEW_MAX_SIDE = 768;
/** Video frames never exceed this, whatever the caller asks. */
export const VIDEO_FRAME_MAX_SIDE = 768;

export const IMAGE_QUALITY = 0.85;
export const FRAME_QUALITY = 0.7;
export const STRIP_QUALITY = 0.75;
export const STRIP_GAP = 6;
export const STRIP_BACKGROUND = '#1a1a1a';

export const HEIC_EXTENSIONS = ['heic', 'heif'];
export const RAW_PREVIEW_EXTENSIONS = ['cr2', 'cr3', 'nef', 'arw', 'dng', 'raw', 'raf', 'orf', 'rw2', 'pef', 'srw', 'nrw'];
export const TIFF_AVIF_EXTENSIONS = ['avif', 'tif', 'tiff'];
export const STILL_IMAGE_PATTERN = /\.(png|jpe?g|gif|webp|bmp)$/i;
export const VIDEO_PATTERN = /\.(mp4|mov|mkv|webm|avi|m4v|wmv|flv|3gp|mts|m2ts)$/i;

export type PreviewKind = 'heic' | 'raw' | 'tiff-avif' | 'image' | 'video' | 'document';

/** Extension of the path's base name in lower case ("" when none). */
export const extensionOf = lowerExtension;

/** Which handler a path goes to; the first match of the routing order wins. */
export function previewKind(path: string): PreviewKind {
  const ext = extensionOf(path);
  if (HEIC_EXTENSIONS.includes(ext)) return 'heic';
  if (RAW_PREVIEW_EXTENSIONS.includes(ext)) return 'raw';
  if (TIFF_AVIF_EXTENSIONS.includes(ext)) return 'tiff-avif';
  if (STILL_IMAGE_PATTERN.test(path)) return 'image';
  if (VIDEO_PATTERN.test(path)) return 'video';
  return 'document';
}

// ---- data URLs, decoding and canvas ----------------------------------------

export function bytesToBase64(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i += 0x8000) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000) as unknown as number[]));
  }
  return btoa(parts.join(''));
}

export function dataUrlOf(bytes: Uint8Array, type: string): string {
  return `data:${type};base64,${bytesToBase64(bytes)}`;
}

function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('image decode error'));
    img.src = src;
  });
}

/**
 * Lets go of an image's decoded pixels now: a decoded photo stays in the web
 * process until its element is collected, which a run over hundreds of photos
 * does not wait for.
 */
function dropImage(img: HTMLImageElement): void {
  img.src = '';
}

/**
 * Decodes bytes through a short-lived object URL, labelled with what they
 * are. `claim` is what `admitPicture` said of them: only bytes it admitted,
 * within the decode budget, are ever decoded.
 */
async function decodeBytes(bytes: Uint8Array, claim: PictureClaim): Promise<HTMLImageElement> {
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: PICTURE_MIME[claim.format] }));
  try {
    const img = await loadImage(url);
    await img.decode?.().catch(() => {});
    return img;
  } finally {
    URL.revokeObjectURL(url);
  }
}

/**
 * A 2-D canvas. `software` keeps it off the GPU: for small pictures that are
 * encoded at once that is as fast, and it spares the web view a GL context
 * (about 10 MB) while a video decoder already holds its share.
 */
function canvas2d(width: number, height: number, software = false): { canvas: HTMLCanvasElement; g: CanvasRenderingContext2D } | null {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d', software ? { willReadFrequently: true } : undefined);
  return g ? { canvas, g } : null;
}

/** Frees a canvas's pixels at once instead of at the next collection. */
function release(canvas: HTMLCanvasElement): void {
  canvas.width = 0;
  canvas.height = 0;
}

function scaledSize(width: number, height: number, scale: number): [number, number] {
  return [Math.max(1, Math.round(width * scale)), Math.max(1, Math.round(height * scale))];
}

/** Draws an image scaled into a canvas and encodes it as a JPEG; null without a context. */
function encodeScaled(img: CanvasImageSource, width: number, height: number, scale: number, quality: number): string | null {
  const [w, h] = scaledSize(width, height, scale);
  const c = canvas2d(w, h);
  if (!c) return null;
  try {
    c.g.drawImage(img, 0, 0, w, h);
    return c.canvas.toDataURL('image/jpeg', quality);
  } finally {
    release(c.canvas);
  }
}

/**
 * Fits the image of a data URL within maxSide: unchanged when it already fits,
 * else a JPEG (0.85). Any failure gives the input back, but a picture past
 * the decode budget is refused.
 */
export async function downscaleDataUrl(dataUrl: string, maxSide: number): Promise<string> {
  if (!dataUrl) return dataUrl;
  try {
    admitDataUrl(dataUrl);
  } catch (e) {
    if (isImageTooLarge(e)) throw e;
    return dataUrl;
  }
  try {
    const img = await loadImage(dataUrl);
    try {
      const { naturalWidth: w, naturalHeight: h } = img;
      if (w <= maxSide && h <= maxSide) return dataUrl;
      return encodeScaled(img, w, h, maxSide / Math.max(w, h), IMAGE_QUALITY) ?? dataUrl;
    } finally {
      dropImage(img);
    }
  } catch {
    return dataUrl;
  }
}

/**
 * `downscaleDataUrl` over raw bytes: decodes them from a blob instead of a
 * base64 text, and only makes the data URL of the bytes when they are kept.
 * Bytes past the budget, or that no decoder here reads, are refused: they
 * never go on whole. A picture within it that merely would not decode goes on
 * as it is, labelled with what its bytes are.
 */
async function downscaleBytes(bytes: Uint8Array, maxSide: number): Promise<string> {
  const claim = admitPicture(bytes);
  const type = PICTURE_MIME[claim.format];
  let img: HTMLImageElement;
  try {
    img = await decodeBytes(bytes, claim);
  } catch {
    return dataUrlOf(bytes, type);
  }
  try {
    const { naturalWidth: w, naturalHeight: h } = img;
    if (w <= maxSide && h <= maxSide) return dataUrlOf(bytes, type);
    return encodeScaled(img, w, h, maxSide / Math.max(w, h), IMAGE_QUALITY) ?? dataUrlOf(bytes, type);
  } finally {
    dropImage(img);
  }
}

/** Turns a JPEG data URL by an EXIF orientation; the input on any failure. */
export async function rotateByOrientation(dataUrl: string, orientation: number): Promise<string> {
  if (orientation === 1) return dataUrl;
  try {
    admitDataUrl(dataUrl);
    const img = await loadImage(dataUrl);
    const w = img.naturalWidth;
    const h = img.naturalHeight;
    const swap = orientation === 6 || orientation === 8;
    const c = canvas2d(swap ? h : w, swap ? w : h);
    if (!c) return dataUrl;
    try {
      if (orientation === 3) {
        c.g.translate(w, h);
        c.g.rotate(Math.PI);
      } else if (orientation === 6) {
        c.g.translate(h, 0);
        c.g.rotate(Math.PI / 2);
      } else if (orientation === 8) {
        c.g.translate(0, w);
        c.g.rotate(-Math.PI / 2);
      }
      c.g.drawImage(img, 0, 0, w, h);
      return c.canvas.toDataURL('image/jpeg', IMAGE_QUALITY);
    } finally {
      release(c.canvas);
      dropImage(img);
    }
  } catch {
    return dataUrl;
  }
}

// ---- stills, HEIC, RAW, TIFF/AVIF ------------------------------------------

async function stillImagePreview(path: string, maxSide: number): Promise<ContentPreview> {
  const native = await scaledJpeg(path, maxSide);
  if (native) return { text: '', dataUrl: native };
  return stillImageFromFile(path, maxSide);
}

/** Whether the file's bytes start as a JPEG's do (its name says nothing). */
async function isJpegFile(path: string): Promise<boolean> {
  try {
    const head = await readFileRange(path, 0, 3);
    return head.length === 3 && head[0] === 0xff && head[1] === 0xd8 && head[2] === 0xff;
  } catch {
    return false;
  }
}

/**
 * A large JPEG's preview decoded, fitted and encoded by the shell: a run over
 * hundreds of photos then costs the page's thread no canvas work per photo.
 * Null for any other file, for a JPEG that fits, and on any failure but one:
 * a picture the shell refused for its size rejects (`refusedForSize`).
 */
async function scaledJpeg(path: string, maxSide: number): Promise<string | null> {
  if (!IS_DESKTOP || !(await isJpegFile(path))) return null;
  try {
    const img = await readImageJpeg(path, maxSide, IMAGE_QUALITY);
    if (img.width === img.sourceWidth && img.height === img.sourceHeight) return null;
    return dataUrlOf(img.bytes, 'image/jpeg');
  } catch (e) {
    refusedForSize(e);
    return null;
  }
}

/**
 * A picture whose stored size the shell would not decode within its budget
 * fails its preview: decoding it here instead would take the web process the
 * gigabytes the shell refused to spend.
 */
function refusedForSize(error: unknown): void {
  if (isImageTooLarge(error)) throw new Error(error as string);
}

/**
 * A large JPEG is decoded by the shell already scaled down in its DCT,
 * several times faster than a whole decode here; null for any other file,
 * and for a JPEG that fits (kept as it is).
 */
async function scaledJpegPixels(path: string, maxSide: number): Promise<RgbaImage | null> {
  if (!(await isJpegFile(path))) return null;
  return nativePixels(path, maxSide, true);
}

async function stillImageFromFile(path: string, maxSide: number): Promise<ContentPreview> {
  return pictureBytesPreview(path, await readFile(path), maxSide);
}

/** Stills that fit go on as their own bytes; AVIF and the rest are drawn again as a JPEG. */
const KEPT_AS_THEY_ARE: ReadonlySet<PictureFormat> = new Set(['jpeg', 'png', 'gif', 'webp', 'bmp']);

/**
 * The preview of a picture file's bytes, whatever its name says: judged by
 * the size the bytes claim before anything decodes them; drawn here when the
 * web view reads the format, else by the shell's decoder (TIFF, TGA, ICNS…),
 * else from a JPEG embedded in the file. Fails with the refusal's words for a
 * picture past the budget; bytes nothing here reads give no image (the run
 * reports the file unreadable), never the bytes under a label not theirs.
 */
async function pictureBytesPreview(path: string, bytes: Uint8Array, maxSide: number): Promise<ContentPreview> {
  const claim = claimOfPicture(bytes);
  const here = webViewDecodes(claim.format);
  const sized = claim.width > 0 && claim.height > 0;
  if (here && sized && !withinBudget(claim)) throw new Error(tooLargeText(claim.width, claim.height));
  if (here && sized) {
    try {
      const img = await decodeBytes(bytes, claim);
      try {
        const w = img.naturalWidth;
        const h = img.naturalHeight;
        if (w > 0 && h > 0) {
          if (w <= maxSide && h <= maxSide && KEPT_AS_THEY_ARE.has(claim.format)) return { text: '', dataUrl: dataUrlOf(bytes, PICTURE_MIME[claim.format]) };
          const out = encodeScaled(img, w, h, Math.min(1, maxSide / Math.max(w, h)), IMAGE_QUALITY);
          if (out) return { text: '', dataUrl: out };
        }
      } finally {
        dropImage(img);
      }
    } catch {
      // not decodable here after all: the shell's decoder, then an embedded JPEG
    }
  }
  const native = await nativePreview(path, maxSide);
  if (native) return { text: '', dataUrl: native };
  const jpeg = claim.format === 'tiff' ? findLargestJpeg(bytes) : null;
  if (jpeg) return embeddedJpegPreview(jpeg, maxSide);
  // Within the budget but not drawn again: it goes on as it is, under its own type.
  if (here && sized) return { text: '', dataUrl: dataUrlOf(bytes, PICTURE_MIME[claim.format]) };
  if (sized && !withinBudget(claim)) throw new Error(tooLargeText(claim.width, claim.height));
  return { text: '' };
}

/** A JPEG found inside a file, fitted; no image when it is no picture, refused when past the budget. */
async function embeddedJpegPreview(jpeg: Uint8Array, maxSide: number): Promise<ContentPreview> {
  try {
    return { text: '', dataUrl: await downscaleBytes(jpeg, maxSide) };
  } catch (e) {
    if (isImageTooLarge(e)) throw e;
    return { text: '' };
  }
}

/**
 * `extractContent` for a photo, except that a large JPEG comes as the
 * shell's scaled pixels, not yet encoded (`rgbaToJpeg` makes its preview),
 * so that a worker can do the encoding off the page's thread.
 */
export async function photoPreviewOrPixels(path: string, maxSide: number): Promise<{ pixels: RgbaImage } | ContentPreview> {
  if (previewKind(path) === 'image') {
    const pixels = await scaledJpegPixels(path, maxSide);
    if (pixels) return { pixels };
    return stillImageFromFile(path, maxSide);
  }
  return extractContent(path, maxSide);
}

async function heicPreview(path: string, maxSide: number): Promise<ContentPreview> {
  const bytes = await readFile(path);
  const claim = claimOfPicture(bytes);
  // The converter decodes the whole picture too: judged by what the file claims first.
  if (claim.format === 'heif' || claim.format === 'avif') {
    if (claim.width > 0 && claim.height > 0 && !withinBudget(claim)) throw new Error(tooLargeText(claim.width, claim.height));
  } else if (claim.format !== 'unknown') {
    // Another picture under a HEIC name.
    return pictureBytesPreview(path, bytes, maxSide);
  }
  const jpeg = await heicToJpeg(bytes, IMAGE_QUALITY);
  return { text: '', dataUrl: await downscaleBytes(jpeg, maxSide) };
}

/** RAW files are searched in slices of this size; never held whole. */
export const RAW_SCAN_CHUNK = 4 * 1024 * 1024;

/**
 * The longest embedded JPEG of a file, read in slices; also hands back the
 * first slice (where ISO-media RAW files keep their metadata boxes).
 */
export async function findLargestJpegInFile(
  path: string,
  files: MediaFiles = shellFiles,
): Promise<{ jpeg: Uint8Array | null; head: Uint8Array }> {
  const handle = await files.open(path);
  try {
    const size = Number((await handle.stat()).size);
    let head: Uint8Array = new Uint8Array(0);
    const best = await findLargestJpegIn(async (offset) => {
      if (offset >= size) return new Uint8Array(0);
      const chunk = await readSlice(handle, offset, Math.min(RAW_SCAN_CHUNK, size - offset));
      if (offset === 0) head = chunk;
      return chunk;
    });
    if (head.length === 0 && size > 0) head = await readSlice(handle, 0, Math.min(RAW_SCAN_CHUNK, size));
    const jpeg = best ? await readSlice(handle, best.start, best.end - best.start) : null;
    return { jpeg, head };
  } finally {
    await handle.close().catch(() => {});
  }
}

async function rawPreview(path: string, maxSide: number): Promise<ContentPreview> {
  const { jpeg, head } = await findLargestJpegInFile(path);
  if (!jpeg) return { text: '' };
  const found = await embeddedJpegPreview(jpeg, maxSide);
  if (!found.dataUrl) return found;
  const scaled = found.dataUrl;
  let orientation = 1;
  try {
    orientation = readCr3Orientation(head);
  } catch {
    orientation = 1;
  }
  return { text: '', dataUrl: orientation === 1 ? scaled : await rotateByOrientation(scaled, orientation) };
}

/**
 * The shell's own decoder, for pictures the web view has no decoder for
 * (TIFF) and for large JPEGs: upright, already fitted within maxSide,
 * re-encoded as a JPEG (0.85); null on any failure but a refusal for size.
 */
async function nativePreview(path: string, maxSide: number): Promise<string | null> {
  const img = await nativePixels(path, maxSide);
  return img && rgbaToJpeg(img);
}

/**
 * The shell's decoded pixels; null on any failure but a refusal for size
 * (which rejects), and with `onlyScaled` when the picture already fitted.
 */
async function nativePixels(path: string, maxSide: number, onlyScaled = false): Promise<RgbaImage | null> {
  if (!IS_DESKTOP) return null;
  let img: RgbaImage;
  try {
    img = await readImageRgba(path, maxSide);
  } catch (e) {
    refusedForSize(e);
    return null;
  }
  if (onlyScaled && img.width === img.sourceWidth && img.height === img.sourceHeight) return null;
  return img;
}

/** The preview JPEG (as a data URL) of the shell's decoded pixels; null when it cannot be made. */
export function rgbaToJpeg(img: RgbaImage): string | null {
  const c = canvas2d(img.width, img.height, true);
  if (!c) return null;
  try {
    c.g.putImageData(new ImageData(img.data, img.width, img.height), 0, 0);
    return c.canvas.toDataURL('image/jpeg', IMAGE_QUALITY);
  } catch {
    return null;
  } finally {
    release(c.canvas);
  }
}

async function tiffAvifPreview(path: string, maxSide: number): Promise<ContentPreview> {
  return stillImageFromFile(path, maxSide);
}

// ---- videos ----------------------------------------------------------------

/** A stuck load or seek gives up after this long instead of hanging the run. */
export const VIDEO_WAIT_MS = 30_000;
/**
 * Videos the web view's own decoder has to take whole (no WebCodecs path for
 * their container or codec) are read into memory only up to this size.
 */
export const VIDEO_WHOLE_READ_LIMIT = 512 * 1024 * 1024;
const ISO_VIDEO_PATTERN = /\.(mp4|mov|m4v|3gp)$/i;

/** Where the strip's frames are taken, as fractions of the duration. */
const STRIP_FRACTIONS = [0.12, 0.5, 0.88];

/** An open video: its duration (0 when unknown) and frames by fraction. */
interface OpenVideo {
  duration: number;
  /**
   * The frame at a fraction of the duration, upright and fitted within 768,
   * on a canvas the caller releases (null without a canvas context).
   */
  frame(fraction: number, error: string): Promise<HTMLCanvasElement | null>;
  close(): void;
}

function frameTime(duration: number, fraction: number): number {
  return Math.max(0.1, Math.min(duration * fraction, Math.max(0, duration - 0.1)));
}

function frameScale(w: number, h: number): number {
  return Math.min(1, VIDEO_FRAME_MAX_SIDE / Math.max(w, h));
}

/** Pixels of decoded pictures, kept per open video and reused from frame to frame. */
interface FrameScratch {
  bytes?: Uint8Array;
}

/**
 * `drawVideoFrame` for a decoded picture: it is copied out as it is laid out
 * and scaled down here before the canvas sees it, so no full-size RGBA copy is
 * ever made. Layouts not read here are drawn by the canvas.
 */
async function drawDecodedFrame(frame: VideoFrame, rotation: Rotation, scratch: FrameScratch): Promise<HTMLCanvasElement | null> {
  const w = frame.displayWidth || 640;
  const h = frame.displayHeight || 360;
  const rect = frame.visibleRect;
  const format = frame.format;
  if (!format || !rect || !SCALABLE_FORMATS.includes(format)) return drawVideoCanvas(frame, w, h, rotation);
  const [dw, dh] = scaledSize(w, h, frameScale(w, h));
  const c = canvas2d(dw, dh, true);
  if (!c) return null;
  try {
    const size = frame.allocationSize();
    if (!scratch.bytes || scratch.bytes.length < size) scratch.bytes = new Uint8Array(size);
    const layout = await frame.copyTo(scratch.bytes);
    const image = c.g.createImageData(dw, dh);
    const space = frame.colorSpace;
    if (!scalePicture(scratch.bytes, format, layout, rect.width, rect.height, image.data, dw, dh, matrixOf(space?.matrix, space?.fullRange, rect.height))) {
      return drawVideoCanvas(frame, w, h, rotation);
    }
    c.g.putImageData(image, 0, 0);
    // Already at its final size: the drawing below only turns it.
    return drawVideoCanvas(c.canvas, w, h, rotation);
  } finally {
    release(c.canvas);
  }
}

/** Draws a frame of w × h turned by the rotation and fitted within 768; null without a canvas context. */
function drawVideoCanvas(source: CanvasImageSource, width: number, height: number, rotation: Rotation): HTMLCanvasElement | null {
  const w = width || 640;
  const h = height || 360;
  const turned = rotation === 90 || rotation === 270;
  const ow = turned ? h : w;
  const oh = turned ? w : h;
  const s = frameScale(w, h);
  const [cw, ch] = scaledSize(ow, oh, s);
  const c = canvas2d(cw, ch, true);
  if (!c) return null;
  if (rotation === 90) {
    c.g.translate(cw, 0);
    c.g.rotate(Math.PI / 2);
  } else if (rotation === 180) {
    c.g.translate(cw, ch);
    c.g.rotate(Math.PI);
  } else if (rotation === 270) {
    c.g.translate(0, ch);
    c.g.rotate(-Math.PI / 2);
  }
  const [dw, dh] = scaledSize(w, h, s);
  c.g.drawImage(source, 0, 0, dw, dh);
  return c.canvas;
}

/** One frame as the JPEG (0.7) the previews carry, its canvas released; "" without a canvas. */
function encodeFrame(canvas: HTMLCanvasElement | null): string {
  if (!canvas) return '';
  try {
    return canvas.toDataURL('image/jpeg', FRAME_QUALITY);
  } finally {
    release(canvas);
  }
}

/**
 * Draws a frame of w × h turned by the rotation, fitted within 768, as a JPEG
 * (0.7); "" without a canvas context.
 */
export function drawVideoFrame(source: CanvasImageSource, width: number, height: number, rotation: Rotation): string {
  return encodeFrame(drawVideoCanvas(source, width, height, rotation));
}

/**
 * MP4/MOV through WebCodecs: the index and a few samples per frame, never the
 * whole file. The turn comes from the index already read.
 */
async function openIsoVideo(path: string, files: MediaFiles): Promise<OpenVideo | null> {
  if (!supportsWebCodecs() || !ISO_VIDEO_PATTERN.test(path)) return null;
  const opened = await openMp4(path, files);
  if (!opened) return null;
  const { handle, track } = opened;
  const duration = track.duration > 0 && Number.isFinite(track.duration) ? track.duration : 0;
  const scratch: FrameScratch = {};
  return {
    duration,
    async frame(fraction, error) {
      let frame: VideoFrame;
      try {
        frame = await decodeFrameAt(handle, track, frameTime(duration, fraction));
      } catch {
        throw new Error(error);
      }
      try {
        return await drawDecodedFrame(frame, track.rotation, scratch);
      } finally {
        frame.close();
      }
    },
    close() {
      scratch.bytes = undefined;
      handle.close().catch(() => {});
    },
  };
}

function waitFor(video: HTMLVideoElement, ok: string, error: string, ms: number): Promise<void> {
  return new Promise((resolve, reject) => {
    const done = (fn: () => void) => {
      clearTimeout(timer);
      video.removeEventListener(ok, onOk);
      video.removeEventListener('error', onError);
      fn();
    };
    const onOk = () => done(resolve);
    const onError = () => done(() => reject(new Error(error)));
    const timer = setTimeout(onError, ms);
    video.addEventListener(ok, onOk);
    video.addEventListener('error', onError);
  });
}

/**
 * Other videos go to a muted video element. From the shell's files it streams
 * them through the binary path (ranges, never the whole file); other sources
 * hand over their bytes, up to VIDEO_WHOLE_READ_LIMIT.
 */
async function openElementVideo(path: string, header: TrackHeader | null, files: MediaFiles): Promise<OpenVideo> {
  let rotation: Rotation = header?.rotation ?? 0;
  let url: string;
  let objectUrl = false;
  if (files === shellFiles) {
    url = fileUrl(path);
  } else {
    let bytes: Uint8Array;
    try {
      const { size } = await files.stat(path);
      if (size > VIDEO_WHOLE_READ_LIMIT) throw new Error('too large');
      bytes = await files.readFile(path);
    } catch {
      throw new Error('video load error');
    }
    url = URL.createObjectURL(new Blob([bytes as BlobPart]));
    objectUrl = true;
  }
  const video = document.createElement('video');
  // The binary path is another origin: without CORS the canvas could not be read.
  if (!objectUrl) video.crossOrigin = 'anonymous';
  video.muted = true;
  video.preload = 'auto';
  video.playsInline = true;
  const close = () => {
    video.removeAttribute('src');
    try {
      video.load();
    } catch {
      // already torn down
    }
    if (objectUrl) URL.revokeObjectURL(url);
  };
  try {
    const loaded = waitFor(video, 'loadedmetadata', 'video load error', VIDEO_WAIT_MS);
    video.src = url;
    await loaded;
  } catch (e) {
    close();
    throw e;
  }
  // A media engine that already turns the picture reports the turned size.
  if (header && (rotation === 90 || rotation === 270) && header.width !== header.height) {
    if (video.videoWidth === Math.round(header.height) && video.videoHeight === Math.round(header.width)) rotation = 0;
  }
  const d = video.duration;
  const duration = Number.isFinite(d) && d > 0 ? d : 0;
  return {
    duration,
    async frame(fraction, error) {
      const seeked = waitFor(video, 'seeked', error, VIDEO_WAIT_MS);
      video.currentTime = frameTime(duration, fraction);
      await seeked;
      if (video.readyState < 2) await waitFor(video, 'loadeddata', error, VIDEO_WAIT_MS).catch(() => {});
      return drawVideoCanvas(video, video.videoWidth, video.videoHeight, rotation);
    },
    close,
  };
}

/**
 * The shell's files go to the shell's own decoder (GStreamer, outside the web
 * process: a long 1080p video decoded here costs the web process a hundred MB
 * and more). Every frame the caller will want is asked for at once: the shell
 * decodes them side by side, each from its own pipeline, and finds each
 * moment from the duration itself. Its frames come fitted within 768 and are
 * turned here by the track's rotation. Null when the shell cannot decode the
 * file.
 */
async function openNativeVideo(path: string, files: MediaFiles, fractions: number[]): Promise<OpenVideo | null> {
  if (!IS_DESKTOP || files !== shellFiles) return null;
  let images: VideoFrameImage[];
  let rotation: Rotation;
  try {
    [images, rotation] = await Promise.all([
      Promise.all(fractions.map((f) => readVideoFrame(path, f, VIDEO_FRAME_MAX_SIDE))),
      readVideoTrackHeader(path, files).then((h) => h?.rotation ?? 0, () => 0 as Rotation),
    ]);
  } catch (e) {
    // Refused for its size: no other decoder gets to try it either.
    if (isVideoFrameTooLarge(e)) throw new Error('video load error');
    return null;
  }
  const d = images[0]?.duration ?? 0;
  const duration = Number.isFinite(d) && d > 0 ? d : 0;
  return {
    duration,
    async frame(fraction, error) {
      const k = fractions.indexOf(fraction);
      let img: VideoFrameImage;
      try {
        img = k >= 0 ? images[k] : await readVideoFrame(path, fraction, VIDEO_FRAME_MAX_SIDE);
      } catch {
        throw new Error(error);
      }
      const c = canvas2d(img.width, img.height, true);
      if (!c) return null;
      try {
        c.g.putImageData(new ImageData(img.data, img.width, img.height), 0, 0);
        return drawVideoCanvas(c.canvas, img.width, img.height, rotation);
      } finally {
        release(c.canvas);
      }
    },
    close() {
      images = [];
    },
  };
}

/** Opens a video for frames at the given fractions (others may still be asked for). */
async function openVideo(path: string, fractions: number[], files: MediaFiles = shellFiles): Promise<OpenVideo> {
  const native = await openNativeVideo(path, files, fractions);
  if (native) return native;
  let iso: OpenVideo | null = null;
  try {
    iso = await openIsoVideo(path, files);
  } catch {
    iso = null;
  }
  if (iso) {
    // A frame that does not decode here may still play in the media engine.
    const first = iso;
    return {
      duration: first.duration,
      async frame(fraction, error) {
        try {
          return await first.frame(fraction, error);
        } catch (e) {
          const header = await readVideoTrackHeader(path, files);
          const other = await openElementVideo(path, header, files).catch(() => null);
          if (!other) throw e;
          try {
            return await other.frame(fraction, error);
          } finally {
            other.close();
          }
        }
      },
      close: () => first.close(),
    };
  }
  return openElementVideo(path, await readVideoTrackHeader(path, files), files);
}

async function videoFramePreview(path: string): Promise<ContentPreview> {
  const v = await openVideo(path, [0.5]);
  try {
    return { text: '', dataUrl: encodeFrame(await v.frame(0.5, 'video load error')) };
  } finally {
    v.close();
  }
}

/**
 * Frames side by side at the smallest height, 6-pixel gaps on dark grey, as
 * a JPEG (0.75). Drawn from the frames' own pixels, not from encoded copies.
 */
export function composeStrip(frames: HTMLCanvasElement[]): string {
  const height = Math.min(...frames.map((f) => f.height));
  const widths = frames.map((f) => Math.max(1, Math.round(f.width * (height / f.height))));
  const width = widths.reduce((a, b) => a + b, 0) + STRIP_GAP * (frames.length - 1);
  const c = canvas2d(width, height, true);
  if (!c) return frames[Math.floor(frames.length / 2)].toDataURL('image/jpeg', FRAME_QUALITY);
  try {
    c.g.fillStyle = STRIP_BACKGROUND;
    c.g.fillRect(0, 0, width, height);
    let x = 0;
    frames.forEach((frame, k) => {
      c.g.drawImage(frame, x, 0, widths[k], height);
      x += widths[k] + STRIP_GAP;
    });
    return c.canvas.toDataURL('image/jpeg', STRIP_QUALITY);
  } finally {
    release(c.canvas);
  }
}

/** Up to three frames of a video side by side, for the AI. */
export async function extractVideoStrip(path: string): Promise<ContentPreview> {
  const v = await openVideo(path, STRIP_FRACTIONS);
  const frames: HTMLCanvasElement[] = [];
  try {
    if (v.duration === 0) return { text: '', dataUrl: encodeFrame(await v.frame(0.5, 'video load error')) };
    const fractions = v.duration < 3 ? [0.5] : STRIP_FRACTIONS;
    for (const f of fractions) {
      const frame = await v.frame(f, 'video seek error');
      if (frame) frames.push(frame);
    }
    if (frames.length === 0) return { text: '' };
    if (frames.length === 1) return { text: '', dataUrl: encodeFrame(frames.pop()!) };
    return { text: '', dataUrl: composeStrip(frames) };
  } finally {
    frames.forEach(release);
    v.close();
  }
}

// ---- entry point -----------------------------------------------------------

/** Preview image or document text of any file of the batch. */
export async function extractContent(path: string, maxSide: number = PREVIEW_MAX_SIDE): Promise<ContentPreview> {
  switch (previewKind(path)) {
    case 'heic':
      return heicPreview(path, maxSide);
    case 'raw':
      return rawPreview(path, maxSide);
    case 'tiff-avif':
      return tiffAvifPreview(path, maxSide);
    case 'image':
      return stillImagePreview(path, maxSide);
    case 'video':
      return videoFramePreview(path);
    default:
      return extractDocumentText(path);
  }
}
