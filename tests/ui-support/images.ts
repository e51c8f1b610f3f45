// Stand-in images and a codec that understands only them.
import type { ImageCodec } from '../../ui/ai/image';

/** A stand-in image as a data URL that only the fake codec understands. */
export function fakeImage(width: number, height: number, type = 'image/png'): string {
  return `data:${type};base64,` + Buffer.from(`img:${width}x${height}`).toString('base64');
}

/** "WxH@quality" of an image the fake codec produced, "WxH" of a fakeImage. */
export function describeImage(dataUrl: string): string {
  const text = Buffer.from(dataUrl.slice(dataUrl.indexOf(',') + 1), 'base64').toString('utf8');
  return text.replace(/^(img|jpeg):/, '');
}

export const fakeCodec: ImageCodec = {
  async decode(dataUrl) {
    const m = /^img:(\d+)x(\d+)$/.exec(Buffer.from(dataUrl.slice(dataUrl.indexOf(',') + 1), 'base64').toString('utf8'));
    if (!m) throw new Error('undecodable');
    return { width: Number(m[1]), height: Number(m[2]), source: null };
  },
  async encodeJpeg(_image, width, height, quality) {
    return 'data:image/jpeg;base64,' + Buffer.from(`jpeg:${width}x${height}@${quality}`).toString('base64');
  },
};
