// The shell's image service: every picture and video frame of a user's file is
// decoded by the shell in a capped child process, turned upright by its
// orientation tag and scaled down, and comes here as raw RGBA or as a JPEG the
// shell encoded. The web process never decodes a user's bytes itself.
import { earlyRefusal, IMAGE_UNKNOWN } from '../common/pictureClaim';

/** A decoded picture: `width` × `height` pixels, 4 bytes each (RGBA, not premultiplied). */
export interface RgbaImage {
  width: number;
  height: number;
  data: Uint8ClampedArray<ArrayBuffer>;
  /** The whole picture's upright size, before it was fitted. */
  sourceWidth: number;
  sourceHeight: number;
}

/**
 * Where one of the image service's binary routes lives, for a file fitted
 * within `maxSide` (0: full size), with any further query after it (relative
 * when the bridge names no address).
 */
function imageServiceUrl(route: string, path: string, maxSide: number, more = ''): string {
  const max = Number.isFinite(maxSide) && maxSide > 0 ? Math.floor(maxSide) : 0;
  return `${serviceBase()}/__sorvio/image/${route}?path=${encodeURIComponent(path)}&max=${max}${more}`;
}

function serviceBase(): string {
  return (typeof window === 'undefined' ? undefined : window.__SORVIO_BRIDGE__?.binaryBase) ?? '';
}

/** A byte range of a file: the picture the shell decodes is only these bytes (the JPEG inside a RAW or TIFF). */
export interface ByteSpan {
  offset: number;
  length: number;
}

const spanQuery = (span?: ByteSpan | null) => (span ? `&offset=${Math.floor(span.offset)}&length=${Math.floor(span.length)}` : '');

const qualityOf = (quality: number) => Math.min(100, Math.max(1, Math.round((Number.isFinite(quality) ? quality : 0.85) * 100)));

/** The largest body the shell takes for bytes the page holds. */
export const POSTED_PICTURE_MAX_BYTES = 32 * 1024 * 1024;

async function rgbaOf(res: Response): Promise<RgbaImage> {
  if (!res.ok) throw await res.text();
  const sizes = pictureSizes(res);
  const data = new Uint8ClampedArray(await res.arrayBuffer());
  if (!(sizes.width > 0 && sizes.height > 0) || data.length !== sizes.width * sizes.height * 4) throw '图片数据不完整';
  return { ...sizes, data };
}

async function jpegOf(res: Response): Promise<JpegImage> {
  if (!res.ok) throw await res.text();
  const sizes = pictureSizes(res);
  const bytes = new Uint8Array(await res.arrayBuffer());
  if (!(sizes.width > 0 && sizes.height > 0) || bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) throw '图片数据不完整';
  return { ...sizes, bytes };
}

/** The fitted and the whole picture's sizes the shell sent with a picture. */
function pictureSizes(res: Response) {
  const width = Number(res.headers.get('X-Image-Width'));
  const height = Number(res.headers.get('X-Image-Height'));
  const sourceWidth = Number(res.headers.get('X-Source-Width')) || width;
  const sourceHeight = Number(res.headers.get('X-Source-Height')) || height;
  return { width, height, sourceWidth, sourceHeight };
}

/**
 * Decodes an image file natively, fitted within `maxSide` on its longer side
 * (0: full size; never enlarged). Rejects with the shell's error text as a
 * plain string (not a picture, missing file, path out of scope).
 */
export async function readImageRgba(path: string, maxSide = 0, span?: ByteSpan | null): Promise<RgbaImage> {
  return rgbaOf(await fetch(imageServiceUrl('rgba', path, maxSide, spanQuery(span))));
}

/** A picture the shell decoded, fitted and encoded as a JPEG. */
export interface JpegImage {
  width: number;
  height: number;
  bytes: Uint8Array<ArrayBuffer>;
  /** The whole picture's upright size, before it was fitted. */
  sourceWidth: number;
  sourceHeight: number;
}

/**
 * `readImageRgba`'s picture encoded by the shell as a JPEG of `quality`
 * (0 to 1), for a preview the page only passes on: the encoding then never
 * runs on the page's thread. Rejects like `readImageRgba`.
 */
export async function readImageJpeg(path: string, maxSide: number, quality: number, span?: ByteSpan | null): Promise<JpegImage> {
  return jpegOf(await fetch(imageServiceUrl('jpeg', path, maxSide, `&quality=${qualityOf(quality)}${spanQuery(span)}`)));
}

/** What the shell's loader announces of a picture file (or a span of it), without decoding its pixels. */
export interface PictureHeader {
  /** Upright. */
  sourceWidth: number;
  sourceHeight: number;
  format: string;
}

/** The loader's announced size of a picture; rejects with the shell's text. */
export async function readImageSize(path: string, span?: ByteSpan | null): Promise<PictureHeader> {
  const res = await fetch(`${serviceBase()}/__sorvio/image/size?path=${encodeURIComponent(path)}${spanQuery(span)}`);
  if (!res.ok) throw await res.text();
  const sourceWidth = Number(res.headers.get('X-Source-Width'));
  const sourceHeight = Number(res.headers.get('X-Source-Height'));
  if (!(sourceWidth > 0 && sourceHeight > 0)) throw '图片数据不完整';
  return { sourceWidth, sourceHeight, format: res.headers.get('X-Image-Format') ?? '' };
}

function postPicture(route: string, bytes: Uint8Array, maxSide: number, more = ''): Promise<Response> {
  if (bytes.length > POSTED_PICTURE_MAX_BYTES) return Promise.reject(IMAGE_UNKNOWN);
  // Bytes whose own header claims past the budget are refused without a round trip.
  const refused = earlyRefusal(bytes);
  if (refused) return Promise.reject(refused);
  const max = Number.isFinite(maxSide) && maxSide > 0 ? Math.floor(maxSide) : 0;
  return fetch(`${serviceBase()}/__sorvio/image/${route}?max=${max}${more}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/octet-stream' },
    body: bytes as BodyInit,
  });
}

/** `readImageRgba` for picture bytes the page holds (a backup's cover): decoded by the shell all the same. */
export async function decodePictureRgba(bytes: Uint8Array, maxSide: number): Promise<RgbaImage> {
  return rgbaOf(await postPicture('rgba', bytes, maxSide));
}

/** `readImageJpeg` for picture bytes the page holds. */
export async function decodePictureJpeg(bytes: Uint8Array, maxSide: number, quality: number): Promise<JpegImage> {
  return jpegOf(await postPicture('jpeg', bytes, maxSide, `&quality=${qualityOf(quality)}`));
}

// The shell's refusal of a still picture past the decode budget (status 413)
// reads as the page's own refusal: one text, one test.
export { IMAGE_TOO_LARGE, isImageTooLarge } from '../common/pictureClaim';

/** A video frame from the shell's decoder, and the video's duration (seconds, 0 when unknown). */
export interface VideoFrameImage {
  width: number;
  height: number;
  data: Uint8ClampedArray<ArrayBuffer>;
  duration: number;
}

/**
 * The frame a video shows at a fraction of its duration (0.1 s in from either
 * end at most; 0.1 s when the duration is unknown), decoded by the shell
 * outside the web process and fitted within `maxSide`, as stored (not turned
 * by the track's rotation). The shell finds the moment itself, so several
 * frames can be asked for at once. Rejects with the shell's error text as a
 * plain string.
 */
export async function readVideoFrame(path: string, fraction: number, maxSide: number): Promise<VideoFrameImage> {
  const f = Number.isFinite(fraction) ? Math.min(1, Math.max(0, fraction)) : 0.5;
  const res = await fetch(imageServiceUrl('video_frame', path, maxSide, `&fraction=${f}`));
  if (!res.ok) throw await res.text();
  const width = Number(res.headers.get('X-Image-Width'));
  const height = Number(res.headers.get('X-Image-Height'));
  const duration = Number(res.headers.get('X-Video-Duration')) || 0;
  const data = new Uint8ClampedArray(await res.arrayBuffer());
  if (!(width > 0 && height > 0) || data.length !== width * height * 4) throw '图片数据不完整';
  return { width, height, data, duration };
}

// Pictures the shell made for the page (previews it decoded and encoded, or
// drew again from its pixels), remembered for a little while: such a picture
// may go on to an engine as it is. The last few are enough, as a preview is
// sent right after it was made.
const SHELL_MADE_KEPT = 8;
const shellMade: string[] = [];

/** Notes a data URL as the shell's own picture (or drawn only from the shell's pixels). */
export function markShellMade(dataUrl: string): string {
  if (dataUrl && !shellMade.includes(dataUrl)) {
    shellMade.push(dataUrl);
    if (shellMade.length > SHELL_MADE_KEPT) shellMade.shift();
  }
  return dataUrl;
}

/** Whether a data URL is one the shell made lately. */
export function isShellMade(dataUrl: string): boolean {
  return shellMade.includes(dataUrl);
}
