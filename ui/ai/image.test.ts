import { afterEach, describe, expect, it } from 'vitest';
import { setImageCodec, shrinkImage, type ImageCodec } from './image';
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
