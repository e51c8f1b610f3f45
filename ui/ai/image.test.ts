import { afterEach, describe, expect, it } from 'vitest';
import { engineReadableImage, setImageCodec, shrinkImage, type ImageCodec } from './image';
import { describeImage, fakeCodec, fakeImage } from '../../tests/ui-support/images';

afterEach(() => setImageCodec(null));

describe('shrinkImage', () => {
  it.each([
    [2000, 1000, 640, '640x320@0.8'],
    [1000, 3000, 384, '128x384@0.8'],
    [641, 641, 640, '640x640@0.8'],
    [5000, 3, 640, '640x1@0.8'],
    [1001, 333, 640, '640x213@0.8'],
  ])('%ix%i to %i px → %s', async (w, h, longest, expected) => {
    setImageCodec(fakeCodec);
    const out = await shrinkImage(fakeImage(w, h), longest);
    expect(out).toMatch(/^data:image\/jpeg;base64,/);
    expect(describeImage(out!)).toBe(expected);
  });

  it.each([
    ['already small enough', fakeCodec, fakeImage(640, 100)],
    ['undecodable', fakeCodec, 'data:image/png;base64,AAAA'],
    ['no canvas context', { ...fakeCodec, encodeJpeg: async () => null } satisfies ImageCodec, fakeImage(4000, 3000)],
    [
      'drawing throws',
      {
        ...fakeCodec,
        encodeJpeg: async () => {
          throw new Error('tainted');
        },
      } satisfies ImageCodec,
      fakeImage(4000, 3000),
    ],
  ])('%s → nothing', async (_name, codec, url) => {
    setImageCodec(codec);
    expect(await shrinkImage(url, 640)).toBeNull();
  });

  it('gives nothing outside a web view (no image decoder)', async () => {
    expect(await shrinkImage(fakeImage(4000, 3000), 640)).toBeNull();
  });
});

describe('engineReadableImage: what is sent is what its bytes are, within the decode budget', () => {
  const withBytes = (type: string, bytes: number[]) => `data:${type};base64,` + Buffer.from(bytes).toString('base64');
  const labelOf = (url: string) => url.slice(0, url.indexOf(','));
  const icns = [...Buffer.from('icns'), 0, 0, 0, 16, ...Buffer.from('ic07'), 0, 0, 0, 8];

  it.each<[string, string, string]>([
    ['a PNG labelled TIFF goes as the PNG it is', fakeImage(500, 400, 'image/png').replace('image/png', 'image/tiff'), 'data:image/png;base64|500x400'],
    ['a JPEG labelled PNG goes as the JPEG it is', fakeImage(500, 400, 'image/jpeg').replace('image/jpeg', 'image/png'), 'data:image/jpeg;base64|500x400'],
    ['a GIF labelled JPEG is drawn again as a JPEG', fakeImage(500, 400, 'image/gif').replace('image/gif', 'image/jpeg'), 'data:image/jpeg;base64|500x400@0.85'],
  ])('%s', async (_name, url, want) => {
    setImageCodec(fakeCodec);
    const out = await engineReadableImage(url);
    expect(`${labelOf(out)}|${describeImage(out)}`).toBe(want);
  });

  it('a WebP within the budget that cannot be drawn again goes as it is, labelled WebP', async () => {
    setImageCodec({ ...fakeCodec, encodeJpeg: async () => null });
    const url = fakeImage(500, 400, 'image/webp').replace('image/webp', 'image/jpeg');
    expect(await engineReadableImage(url)).toBe(url.replace('image/jpeg', 'image/webp'));
  });

  it.each<[string, string, string]>([
    ['a GIF whose screen claims 23000 × 23000', fakeImage(23000, 23000, 'image/gif').replace('image/gif', 'image/jpeg'), '无法解码图片：图片尺寸过大（23000×23000）'],
    ['a PNG of 16000 × 9000 (within the sides, past the bytes)', fakeImage(16000, 9000, 'image/png'), '无法解码图片：图片尺寸过大（16000×9000）'],
    ['a JPEG of 30000 × 30000', fakeImage(30000, 30000, 'image/jpeg'), '无法解码图片：图片尺寸过大（30000×30000）'],
    ['ICNS bytes labelled JPEG', withBytes('image/jpeg', icns), '无法解码图片：不是可识别的图片格式'],
    ['text labelled JPEG', withBytes('image/jpeg', [...Buffer.from('not a picture')]), '无法解码图片：不是可识别的图片格式'],
  ])('%s is refused, never sent whole', async (_name, url, refusal) => {
    let drawn = 0;
    setImageCodec({ ...fakeCodec, decode: async (u) => (drawn++, fakeCodec.decode(u)) });
    await expect(engineReadableImage(url)).rejects.toThrow(refusal);
    expect(drawn).toBe(0);
  });
});
