// The picture sent to the built-in engine, and its smaller copies for a
// retry. Only pictures the shell made go on as they are; any other bytes are
// decoded, fitted and encoded by the shell (never by the web view), or
// refused with the shell's words. The codec is swappable so that tests
// outside the window can supply their own.

import { IS_DESKTOP } from '../shell/bridge';
import { decodePictureJpeg, isShellMade } from '../shell/image';
import { dataUrlBytes, dataUrlOf, earlyRefusal, IMAGE_UNKNOWN } from '../common/pictureClaim';

/** A JPEG the codec made of picture bytes: its size, and the whole picture's. */
export interface FittedJpeg {
  dataUrl: string;
  width: number;
  height: number;
  sourceWidth: number;
  sourceHeight: number;
}

export interface ImageCodec {
  /**
   * Decodes picture bytes and encodes them as a JPEG fitted within `maxSide`
   * (0: whole); rejects with the refusal's words (a string or an Error).
   */
  fitJpeg(bytes: Uint8Array, maxSide: number, quality: number): Promise<FittedJpeg>;
}

export const SHRUNK_JPEG_QUALITY = 0.8;

/** The shell's decoder, in its capped child process. */
export const shellCodec: ImageCodec = {
  async fitJpeg(bytes, maxSide, quality) {
    if (!IS_DESKTOP) throw new Error('no image decoder');
    const img = await decodePictureJpeg(bytes, maxSide, quality);
    return { dataUrl: dataUrlOf(img.bytes, 'image/jpeg'), width: img.width, height: img.height, sourceWidth: img.sourceWidth, sourceHeight: img.sourceHeight };
  },
};

let codec: ImageCodec = shellCodec;

/** Replaces the codec (tests); null restores the shell's. */
export function setImageCodec(next: ImageCodec | null): void {
  codec = next ?? shellCodec;
}

const errorWords = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : IMAGE_UNKNOWN);

/**
 * Scales a data-URL image down so that its longer side is `longest` pixels,
 * as a JPEG data URL the shell made. Null when no reduction is needed or
 * anything fails.
 */
export async function shrinkImage(dataUrl: string, longest: number): Promise<string | null> {
  const bytes = dataUrlBytes(dataUrl);
  if (!bytes) return null;
  try {
    const fitted = await codec.fitJpeg(bytes, longest, SHRUNK_JPEG_QUALITY);
    if (Math.max(fitted.sourceWidth, fitted.sourceHeight) <= longest) return null;
    return fitted.dataUrl.startsWith('data:image/jpeg') ? fitted.dataUrl : null;
  } catch {
    return null;
  }
}

/**
 * The longest side of a copy made for the engine: more than any engine reads
 * of a picture, and a camera's photo made at it stays within the decode
 * budget (the shell decodes a JPEG at the scale it needs).
 */
export const ENGINE_COPY_MAX_SIDE = 2048;

/** As the previews' JPEGs are encoded. */
export const CONVERTED_JPEG_QUALITY = 0.85;

/**
 * The picture of a data URL in a form the engine's server reads: a picture
 * the shell made goes as it is; any other bytes go through the shell and are
 * sent as the JPEG it made of them, fitted within ENGINE_COPY_MAX_SIDE. Bytes the shell refuses (past the
 * decode budget, no picture, a decoder that gave up) are refused with its
 * words, never sent on; bytes that claim a size past the budget are refused
 * before the shell is asked.
 */
export async function engineReadableImage(dataUrl: string): Promise<string> {
  if (!dataUrl.startsWith('data:') || isShellMade(dataUrl)) return dataUrl;
  const bytes = dataUrlBytes(dataUrl);
  if (!bytes) throw new Error(IMAGE_UNKNOWN);
  const refused = earlyRefusal(bytes);
  if (refused) throw new Error(refused);
  try {
    return (await codec.fitJpeg(bytes, ENGINE_COPY_MAX_SIDE, CONVERTED_JPEG_QUALITY)).dataUrl;
  } catch (e) {
    throw new Error(errorWords(e));
  }
}
