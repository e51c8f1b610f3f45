// Stand-in images and a codec that understands only them. Each starts with a
// real header of its type claiming its size (the page judges pictures by
// what their bytes claim), then a marker only the fake codec reads.
import type { ImageCodec } from '../../ui/ai/image';
import { claimOfPicture, IMAGE_UNKNOWN, tooLargeText, withinBudget } from '../../ui/common/pictureClaim';

const be16 = (v: number) => [(v >> 8) & 255, v & 255];
const le16 = (v: number) => [v & 255, (v >> 8) & 255];
const be32 = (v: number) => [...be16(v >>> 16), ...be16(v & 0xffff)];
const le24 = (v: number) => [v & 255, (v >> 8) & 255, (v >> 16) & 255];
const text = (s: string) => [...Buffer.from(s, 'latin1')];

/** The first bytes of a picture of this type claiming width × height. */
export function pictureHeader(type: string, width: number, height: number): number[] {
  switch (type) {
    case 'image/jpeg':
      return [0xff, 0xd8, 0xff, 0xc0, 0, 17, 8, ...be16(height), ...be16(width), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1];
    case 'image/gif':
      return [...text('GIF89a'), ...le16(width), ...le16(height), 0, 0, 0];
    case 'image/webp':
      return [...text('RIFF'), 0, 0, 0, 0, ...text('WEBPVP8X'), 10, 0, 0, 0, 0, 0, 0, 0, ...le24(width - 1), ...le24(height - 1)];
    case 'image/bmp':
      return [...text('BM'), 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, ...le16(width), 0, 0, ...le16(height), 0, 0, 1, 0, 24, 0];
    default:
      return [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, ...text('IHDR'), ...be32(width), ...be32(height), 8, 2, 0, 0, 0, 0, 0, 0, 0];
  }
}

function marked(type: string, width: number, height: number, marker: string): string {
  return `data:${type};base64,` + Buffer.from([...pictureHeader(type, width, height), ...text(marker)]).toString('base64');
}

/** A stand-in image as a data URL that only the fake codec understands. */
export function fakeImage(width: number, height: number, type = 'image/png'): string {
  return marked(type, width, height, `img:${width}x${height}`);
}

/** "WxH@quality" of an image the fake codec produced, "WxH" of a fakeImage. */
export function describeImage(dataUrl: string): string {
  const body = Buffer.from(dataUrl.slice(dataUrl.indexOf(',') + 1), 'base64').toString('latin1');
  const m = /(?:img|jpeg):(\S+)$/.exec(body);
  return m ? m[1] : body;
}

/**
 * A stand-in for the shell's decoder: it reads only stand-in images (and its
 * own JPEGs), refuses bytes that claim a size past the decode budget as the
 * shell's loader does, and "encodes" a marked JPEG of the fitted size.
 */
export const fakeCodec: ImageCodec = {
  async fitJpeg(bytes, maxSide, quality) {
    const claim = claimOfPicture(bytes);
    if (claim.width > 0 && claim.height > 0 && !withinBudget(claim)) throw tooLargeText(claim.width, claim.height);
    const m = /(?:img|jpeg):(\d+)x(\d+)(?:@[\d.]+)?$/.exec(Buffer.from(bytes).toString('latin1'));
    if (!m) throw IMAGE_UNKNOWN;
    const sourceWidth = Number(m[1]);
    const sourceHeight = Number(m[2]);
    const scale = maxSide > 0 ? Math.min(1, maxSide / Math.max(sourceWidth, sourceHeight)) : 1;
    const width = Math.max(1, Math.round(sourceWidth * scale));
    const height = Math.max(1, Math.round(sourceHeight * scale));
    return { dataUrl: marked('image/jpeg', width, height, `jpeg:${width}x${height}@${quality}`), width, height, sourceWidth, sourceHeight };
  },
};
