// Previews of photos, HEIC, RAW, TIFF/AVIF and videos. Every picture and frame
// is decoded by the shell (in a capped child process); the page only draws the
// shell's pixels again where it composes (turns, the video strip).
import { IS_DESKTOP } from '../shell/bridge';
import { readFileRange } from '../shell/fs';
import { markShellMade, readImageJpeg, readImageRgba, readVideoFrame, type ByteSpan, type RgbaImage, type VideoFrameImage } from '../shell/image';
import { readCr3Orientation, readSlice, readVideoTrackHeader, shellFiles, type MediaFiles, type Rotation } from './media';
import { findLargestJpegIn } from './jpegScan';
import { lowerExtension } from '../common/paths';
import { extractDocumentText } from './document';
import { claimOfPicture, earlyRefusal, IMAGE_UNKNOWN, isImageTooLarge } from '../common/pictureClaim';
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

// ---- data URLs and canvas --------------------------------------------------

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

/**
 * A 2-D canvas, kept off the GPU: its pictures are small and encoded at once,
 * which is as fast there and spares the web view a GL context.
 */
function canvas2d(width: number, height: number): { canvas: HTMLCanvasElement; g: CanvasRenderingContext2D } | null {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d', { willReadFrequently: true });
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

/** The shell's pixels on a canvas of their own, turned by an EXIF orientation (1, 3, 6, 8); null without a context. */
function rgbaCanvas(img: RgbaImage, orientation = 1): HTMLCanvasElement | null {
  const flat = canvas2d(img.width, img.height);
  if (!flat) return null;
  flat.g.putImageData(new ImageData(img.data, img.width, img.height), 0, 0);
  if (orientation !== 3 && orientation !== 6 && orientation !== 8) return flat.canvas;
  try {
    const swap = orientation !== 3;
    const c = canvas2d(swap ? img.height : img.width, swap ? img.width : img.height);
    if (!c) return null;
    if (orientation === 3) {
      c.g.translate(img.width, img.height);
      c.g.rotate(Math.PI);
    } else if (orientation === 6) {
      c.g.translate(img.height, 0);
      c.g.rotate(Math.PI / 2);
    } else {
      c.g.translate(0, img.width);
      c.g.rotate(-Math.PI / 2);
    }
    c.g.drawImage(flat.canvas, 0, 0);
    return c.canvas;
  } finally {
    release(flat.canvas);
  }
}

/** The preview JPEG (as a data URL) of the shell's decoded pixels, turned by an orientation; null when it cannot be made. */
export function rgbaToJpeg(img: RgbaImage, orientation = 1): string | null {
  let c: HTMLCanvasElement | null = null;
  try {
    c = rgbaCanvas(img, orientation);
    return c ? c.toDataURL('image/jpeg', IMAGE_QUALITY) : null;
  } catch {
    return null;
  } finally {
    if (c) release(c);
  }
}

// ---- pictures: decoded by the shell, never here ----------------------------

/**
 * Which picture of a file the shell decodes: the file itself, or the JPEG a
 * RAW or TIFF file carries (its byte span, found by scanning), turned after
 * by `orientation` (a CR3's own tag, which its embedded JPEG does not carry).
 */
export interface PictureSource {
  span: ByteSpan | null;
  orientation: number;
}

/** Why a file gives no preview picture: the shell's own words, as the row's failure. */
function refusal(error: unknown): Error {
  return new Error(typeof error === 'string' ? error : error instanceof Error ? error.message : IMAGE_UNKNOWN);
}

/** Whether the file's first bytes are a TIFF header (a TIFF may carry a JPEG the shell can read when the TIFF itself is refused). */
async function isTiffFile(path: string): Promise<boolean> {
  try {
    const h = await readFileRange(path, 0, 4);
    return h.length === 4 && ((h[0] === 0x49 && h[1] === 0x49 && h[2] === 42 && h[3] === 0) || (h[0] === 0x4d && h[1] === 0x4d && h[2] === 0 && h[3] === 42));
  } catch {
    return false;
  }
}

/** How much of a picture's start the early refusal reads. */
const CLAIM_HEAD_BYTES = 64 * 1024;

/**
 * Refuses at once, without asking the shell, a picture whose own header
 * claims more than the budget. A JPEG file is left to the shell, which
 * decodes it already scaled down; a JPEG inside a RAW file is counted whole,
 * as no camera's preview comes near the budget. Passing admits nothing.
 */
async function refuseEarly(path: string, span: ByteSpan | null, jpegWhole: boolean): Promise<void> {
  let head: Uint8Array;
  try {
    head = await readFileRange(path, span?.offset ?? 0, Math.min(CLAIM_HEAD_BYTES, span?.length ?? CLAIM_HEAD_BYTES));
  } catch {
    return; // the shell says what is wrong with the file
  }
  if (!jpegWhole && claimOfPicture(head).format === 'jpeg') return;
  const refused = earlyRefusal(head, jpegWhole);
  if (refused) throw new Error(refused);
}

/**
 * The picture of a file as the shell makes it for a road: `decode` asks one of
 * the shell's routes for a source. Stills, TIFF, AVIF and HEIC go whole; a RAW
 * file's largest embedded JPEG goes by its span, as does a TIFF's when the
 * shell refuses the TIFF for anything but its size. Rejects with the shell's
 * refusal text; null when the file holds no picture the shell was asked for
 * (no shell on this page, a RAW without a JPEG).
 */
export async function shellPicture<T>(path: string, decode: (source: PictureSource) => Promise<T>): Promise<T | null> {
  if (!IS_DESKTOP) return null;
  const kind = previewKind(path);
  if (kind === 'raw') {
    const found = await findLargestJpegSpan(path);
    if (!found.span) return null;
    await refuseEarly(path, found.span, true);
    let orientation = 1;
    try {
      orientation = readCr3Orientation(found.head);
    } catch {
      orientation = 1;
    }
    try {
      return await decode({ span: found.span, orientation });
    } catch (e) {
      throw refusal(e);
    }
  }
  await refuseEarly(path, null, false);
  try {
    return await decode({ span: null, orientation: 1 });
  } catch (e) {
    if (isImageTooLarge(e) || !(await isTiffFile(path))) throw refusal(e);
    const found = await findLargestJpegSpan(path).catch(() => null);
    if (!found?.span) throw refusal(e);
    try {
      return await decode({ span: found.span, orientation: 1 });
    } catch (inner) {
      throw refusal(inner);
    }
  }
}

/** The shell's RGBA of a file's picture fitted within maxSide, upright; null as `shellPicture`. */
export function shellPixels(path: string, maxSide: number): Promise<RgbaImage | null> {
  return shellPicture(path, async ({ span, orientation }) => {
    const img = await readImageRgba(path, maxSide, span);
    return orientation === 1 ? img : turnedRgba(img, orientation);
  });
}

/** The shell's pixels turned by an orientation, redrawn here from the shell's own pixels. */
function turnedRgba(img: RgbaImage, orientation: number): RgbaImage {
  const c = rgbaCanvas(img, orientation);
  if (!c) return img;
  try {
    const data = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data as Uint8ClampedArray<ArrayBuffer>;
    const swap = orientation === 6 || orientation === 8;
    return { width: c.width, height: c.height, data, sourceWidth: swap ? img.sourceHeight : img.sourceWidth, sourceHeight: swap ? img.sourceWidth : img.sourceHeight };
  } finally {
    release(c);
  }
}

/**
 * The preview of any picture file (still, TIFF, AVIF, HEIC, RAW): a JPEG the
 * shell decoded, fitted and encoded; a RAW turned by its own tag is drawn
 * again here from the shell's pixels. Fails with the shell's refusal
 * ("无法解码图片：…"); no image when there is no shell or no picture.
 */
async function picturePreview(path: string, maxSide: number): Promise<ContentPreview> {
  const dataUrl = await shellPicture(path, async ({ span, orientation }) => {
    if (orientation !== 1) {
      const turned = rgbaToJpeg(await readImageRgba(path, maxSide, span), orientation);
      if (!turned) throw IMAGE_UNKNOWN;
      return turned;
    }
    return dataUrlOf((await readImageJpeg(path, maxSide, IMAGE_QUALITY, span)).bytes, 'image/jpeg');
  });
  return dataUrl ? { text: '', dataUrl: markShellMade(dataUrl) } : { text: '' };
}

/**
 * `extractContent` for a photo, except that every picture comes as the
 * shell's pixels, not yet encoded (`rgbaToJpeg` makes its preview), so that
 * a worker can do the encoding off the page's thread and the face networks
 * read them as they are.
 */
export async function photoPreviewOrPixels(path: string, maxSide: number): Promise<{ pixels: RgbaImage } | ContentPreview> {
  if (isPictureKind(previewKind(path))) {
    const pixels = await shellPixels(path, maxSide);
    return pixels ? { pixels } : { text: '' };
  }
  return extractContent(path, maxSide);
}

const isPictureKind = (kind: PreviewKind) => kind === 'image' || kind === 'heic' || kind === 'raw' || kind === 'tiff-avif';

/** RAW files are searched in slices of this size; never held whole. */
export const RAW_SCAN_CHUNK = 4 * 1024 * 1024;

/**
 * Where the longest embedded JPEG of a file lies, read in slices; also hands
 * back the first slice (where ISO-media RAW files keep their metadata boxes).
 */
export async function findLargestJpegSpan(path: string, files: MediaFiles = shellFiles): Promise<{ span: ByteSpan | null; head: Uint8Array }> {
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
    return { span: best ? { offset: best.start, length: best.end - best.start } : null, head };
  } finally {
    await handle.close().catch(() => {});
  }
}

// ---- videos ----------------------------------------------------------------

/** Where the strip's frames are taken, as fractions of the duration. */
const STRIP_FRACTIONS = [0.12, 0.5, 0.88];

/** An open video: its duration (0 when unknown) and frames by fraction. */
interface OpenVideo {
  duration: number;
  /**
   * The frame at a fraction of the duration, upright and fitted within 768,
   * on a canvas the caller releases (null without a canvas context).
   */
  frame(fraction: number): Promise<HTMLCanvasElement | null>;
  close(): void;
}

function frameScale(w: number, h: number): number {
  return Math.min(1, VIDEO_FRAME_MAX_SIDE / Math.max(w, h));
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
  const c = canvas2d(cw, ch);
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
 * A video's frames come from the shell's own decoder only (outside the web
 * process, capped as pictures are): a video decoded here would cost the web
 * process whatever its frames claim. Every frame the caller will want is
 * asked for at once: the shell decodes them side by side and finds each
 * moment from the duration itself. Its frames come fitted within 768 and are
 * turned here by the track's rotation. Rejects with the shell's refusal
 * ("无法解码视频：…"), which is the file's failure; null without a shell.
 */
async function openVideo(path: string, fractions: number[]): Promise<OpenVideo | null> {
  if (!IS_DESKTOP) return null;
  let images: VideoFrameImage[];
  let rotation: Rotation;
  try {
    [images, rotation] = await Promise.all([
      Promise.all(fractions.map((f) => readVideoFrame(path, f, VIDEO_FRAME_MAX_SIDE))),
      readVideoTrackHeader(path, shellFiles).then((h) => h?.rotation ?? 0, () => 0 as Rotation),
    ]);
  } catch (e) {
    throw refusal(e);
  }
  const d = images[0]?.duration ?? 0;
  const duration = Number.isFinite(d) && d > 0 ? d : 0;
  return {
    duration,
    async frame(fraction) {
      const k = fractions.indexOf(fraction);
      let img: VideoFrameImage;
      try {
        img = k >= 0 ? images[k] : await readVideoFrame(path, fraction, VIDEO_FRAME_MAX_SIDE);
      } catch (e) {
        throw refusal(e);
      }
      const c = canvas2d(img.width, img.height);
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

async function videoFramePreview(path: string): Promise<ContentPreview> {
  const v = await openVideo(path, [0.5]);
  if (!v) return { text: '' };
  try {
    return { text: '', dataUrl: markShellMade(encodeFrame(await v.frame(0.5))) };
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
  const c = canvas2d(width, height);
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

/** Up to three frames of a video side by side, for the AI: drawn only from the shell's frames. */
export async function extractVideoStrip(path: string): Promise<ContentPreview> {
  const v = await openVideo(path, STRIP_FRACTIONS);
  if (!v) return { text: '' };
  const frames: HTMLCanvasElement[] = [];
  try {
    if (v.duration === 0) return { text: '', dataUrl: markShellMade(encodeFrame(await v.frame(0.5))) };
    const fractions = v.duration < 3 ? [0.5] : STRIP_FRACTIONS;
    for (const f of fractions) {
      const frame = await v.frame(f);
      if (frame) frames.push(frame);
    }
    if (frames.length === 0) return { text: '' };
    if (frames.length === 1) return { text: '', dataUrl: markShellMade(encodeFrame(frames.pop()!)) };
    return { text: '', dataUrl: markShellMade(composeStrip(frames)) };
  } finally {
    frames.forEach(release);
    v.close();
  }
}

// ---- entry point -----------------------------------------------------------

/** Preview image or document text of any file of the batch. */
export async function extractContent(path: string, maxSide: number = PREVIEW_MAX_SIDE): Promise<ContentPreview> {
  const kind = previewKind(path);
  if (isPictureKind(kind)) return picturePreview(path, maxSide);
  if (kind === 'video') return videoFramePreview(path);
  return extractDocumentText(path);
}
