// The shell's image service: pictures the web view cannot decode itself (TIFF)
// decoded natively, turned upright by their orientation tag and scaled down,
// as raw RGBA over the binary path.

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
  const base = typeof window === 'undefined' ? undefined : window.__SORVIO_BRIDGE__?.binaryBase;
  const max = Number.isFinite(maxSide) && maxSide > 0 ? Math.floor(maxSide) : 0;
  return `${base ?? ''}/__sorvio/image/${route}?path=${encodeURIComponent(path)}&max=${max}${more}`;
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
export async function readImageRgba(path: string, maxSide = 0): Promise<RgbaImage> {
  const res = await fetch(imageServiceUrl('rgba', path, maxSide));
  if (!res.ok) throw await res.text();
  const sizes = pictureSizes(res);
  const data = new Uint8ClampedArray(await res.arrayBuffer());
  if (!(sizes.width > 0 && sizes.height > 0) || data.length !== sizes.width * sizes.height * 4) throw '图片数据不完整';
  return { ...sizes, data };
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
export async function readImageJpeg(path: string, maxSide: number, quality: number): Promise<JpegImage> {
  const q = Math.min(100, Math.max(1, Math.round((Number.isFinite(quality) ? quality : 0.85) * 100)));
  const res = await fetch(imageServiceUrl('jpeg', path, maxSide, `&quality=${q}`));
  if (!res.ok) throw await res.text();
  const sizes = pictureSizes(res);
  const bytes = new Uint8Array(await res.arrayBuffer());
  if (!(sizes.width > 0 && sizes.height > 0) || bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) throw '图片数据不完整';
  return { ...sizes, bytes };
}

/**
 * How the shell's refusal of a frame whose stored size is past its cap starts
 * (status 413): the file claims a picture no preview should decode, here or
 * in the web process.
 */
export const VIDEO_FRAME_TOO_LARGE = '无法解码视频：画面尺寸过大';

/** True for the shell's refusal of a video whose frames are too large to decode. */
export function isVideoFrameTooLarge(error: unknown): boolean {
  return typeof error === 'string' && error.startsWith(VIDEO_FRAME_TOO_LARGE);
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
