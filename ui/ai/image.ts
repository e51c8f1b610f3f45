// Making a preview image smaller for a retry of the built-in engine. The
// decoding and drawing go through a small codec so that tests outside the web
// view can supply their own.

import { admitDataUrl, truthfullyLabelled } from '../common/pictureClaim';

export interface DecodedImage {
  width: number;
  height: number;
  /** Whatever the codec needs to draw the image again. */
  source: unknown;
}

export interface ImageCodec {
  /** Loads and decodes a data URL; rejects when it cannot. */
  decode(dataUrl: string): Promise<DecodedImage>;
  /** Draws the image at the given size and returns it as a JPEG data URL, or null. */
  encodeJpeg(image: DecodedImage, width: number, height: number, quality: number): Promise<string | null>;
}

export const SHRUNK_JPEG_QUALITY = 0.8;

/** The web view's own image decoding and 2D canvas. */
export const webViewCodec: ImageCodec = {
  decode(dataUrl) {
    return new Promise((resolve, reject) => {
      // Judged by the size its bytes claim before the web view allocates it.
      admitDataUrl(dataUrl);
      if (typeof Image === 'undefined') {
        reject(new Error('no image decoder'));
        return;
      }
      const img = new Image();
      img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight, source: img });
      img.onerror = () => reject(new Error('image decode failed'));
      img.src = dataUrl;
    });
  },
  async encodeJpeg(image, width, height, quality) {
    if (typeof document === 'undefined') return null;
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    if (!ctx) return null;
    ctx.drawImage(image.source as CanvasImageSource, 0, 0, width, height);
    const url = canvas.toDataURL('image/jpeg', quality);
    // An empty canvas or a refused encoding comes back as "data:,".
    return url.startsWith('data:image/') ? url : null;
  },
};

let codec: ImageCodec = webViewCodec;

/** Replaces the codec (tests); null restores the web view's. */
export function setImageCodec(next: ImageCodec | null): void {
  codec = next ?? webViewCodec;
}

/**
 * Scales a data-URL image down so that its longer side is `longest` pixels,
 * as a JPEG data URL. Null when no reduction is needed or anything fails.
 */
export async function shrinkImage(dataUrl: string, longest: number): Promise<string | null> {
  try {
    const image = await codec.decode(dataUrl);
    const { width, height } = image;
    if (!(width > 0) || !(height > 0)) return null;
    const scale = longest / Math.max(width, height);
    if (scale >= 1) return null;
    const w = Math.max(1, Math.round(width * scale));
    const h = Math.max(1, Math.round(height * scale));
    return (await codec.encodeJpeg(image, w, h, SHRUNK_JPEG_QUALITY)) ?? null;
  } catch {
    return null;
  }
}

/** Picture types the engine's server decodes itself. */
const ENGINE_READABLE = /^data:image\/(jpeg|png)[;,]/i;
/** As the previews re-encode pictures they scale. */
export const CONVERTED_JPEG_QUALITY = 0.85;

/**
 * The picture of a data URL in a form the engine's server reads: JPEG and
 * PNG as they are; anything else the web view decodes (WebP, GIF, BMP…)
 * drawn again at its own size as a JPEG. The bytes decide what it is, never
 * the label, and what is sent is labelled with what its bytes are. A picture
 * past the decode budget, or bytes nothing here reads, are refused (never
 * sent whole); one within it that merely could not be drawn again goes as it
 * is and the server says what it makes of it.
 */
export async function engineReadableImage(dataUrl: string): Promise<string> {
  if (!dataUrl.startsWith('data:')) return dataUrl;
  const labelled = truthfullyLabelled(dataUrl, admitDataUrl(dataUrl).format);
  if (ENGINE_READABLE.test(labelled)) return labelled;
  try {
    const image = await codec.decode(labelled);
    if (!(image.width > 0) || !(image.height > 0)) return labelled;
    return (await codec.encodeJpeg(image, image.width, image.height, CONVERTED_JPEG_QUALITY)) ?? labelled;
  } catch {
    return labelled;
  }
}
