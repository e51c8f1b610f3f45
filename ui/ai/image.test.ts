import { afterEach, describe, expect, it } from 'vitest';
import { ENGINE_COPY_MAX_SIDE, engineReadableImage, setImageCodec, shrinkImage, type ImageCodec } from './image';
import { markShellMade } from '../shell/image';
import { describeImage, fakeCodec, fakeImage } from '../../tests/ui-support/images';

afterEach(() => setImageCodec(null));

/** The fake shell, counting what it was given. */
function countingCodec(base: ImageCodec = fakeCodec) {
  const asked: number[] = [];
  const codec: ImageCodec = {
    fitJpeg(bytes, maxSide, quality) {
      asked.push(maxSide);
      return base.fitJpeg(bytes, maxSide, quality);
    },
  };
  return { codec, asked };
}

describe('shrinkImage: the shell fits the picture again', () => {
  it.each([
    [2000, 1000, 640, '640x320@0.8'],
    [1000, 3000, 384, '128x384@0.8'],
    [641, 641, 640, '640x640@0.8'],
    [5000, 3, 640, '640x1@0.8'],
    [1001, 333, 640, '640x213@0.8'],
  ])('%ix%i to %i px → %s', async (w, h, longest, expected) => {
    const { codec, asked } = countingCodec();
    setImageCodec(codec);
    const out = await shrinkImage(fakeImage(w, h), longest);
    expect(out).toMatch(/^data:image\/jpeg;base64,/);
    expect(describeImage(out!)).toBe(expected);
    expect(asked).toEqual([longest]);
  });

  it.each([
    ['already small enough', fakeCodec, fakeImage(640, 100)],
    ['no picture', fakeCodec, 'data:image/png;base64,AAAA'],
    ['past the budget', fakeCodec, fakeImage(23000, 23000, 'image/gif')],
    [
      'the decoder gave up',
      {
        fitJpeg: async () => {
          throw '无法解码图片：解码器异常退出';
        },
      } satisfies ImageCodec,
      fakeImage(4000, 3000),
    ],
  ])('%s → nothing', async (_name, codec, url) => {
    setImageCodec(codec);
    expect(await shrinkImage(url, 640)).toBeNull();
  });

  it('gives nothing outside the desktop (no shell to decode)', async () => {
    expect(await shrinkImage(fakeImage(4000, 3000), 640)).toBeNull();
  });
});

describe('engineReadableImage: only what the shell made is sent', () => {
  const withBytes = (type: string, bytes: number[]) => `data:${type};base64,` + Buffer.from(bytes).toString('base64');
  const labelOf = (url: string) => url.slice(0, url.indexOf(','));
  const icns = [...Buffer.from('icns'), 0, 0, 0, 16, ...Buffer.from('ic07'), 0, 0, 0, 8];

  it('a picture the shell made goes as it is, without another round trip', async () => {
    const { codec, asked } = countingCodec();
    setImageCodec(codec);
    const preview = markShellMade(fakeImage(768, 576, 'image/jpeg'));
    expect(await engineReadableImage(preview)).toBe(preview);
    expect(asked).toEqual([]);
  });

  it.each<[string, string, string]>([
    ['a PNG labelled TIFF', fakeImage(500, 400, 'image/png').replace('image/png', 'image/tiff'), '500x400@0.85'],
    ['a JPEG labelled PNG', fakeImage(500, 400, 'image/jpeg').replace('image/jpeg', 'image/png'), '500x400@0.85'],
    ['a GIF labelled JPEG', fakeImage(500, 400, 'image/gif').replace('image/gif', 'image/jpeg'), '500x400@0.85'],
    ['a WebP', fakeImage(500, 400, 'image/webp'), '500x400@0.85'],
  ])('%s the shell did not make goes as the JPEG the shell makes of it', async (_name, url, want) => {
    const { codec, asked } = countingCodec();
    setImageCodec(codec);
    const out = await engineReadableImage(url);
    expect(`${labelOf(out)}|${describeImage(out)}`).toBe(`data:image/jpeg;base64|${want}`);
    expect(asked).toEqual([ENGINE_COPY_MAX_SIDE]);
  });

  it.each<[string, string, string, number]>([
    // Refused before the shell is asked: the bytes themselves claim too much.
    ['a GIF whose screen claims 23000 × 23000', fakeImage(23000, 23000, 'image/gif').replace('image/gif', 'image/jpeg'), '无法解码图片：图片尺寸过大（23000×23000）', 0],
    ['a PNG of 16000 × 9000 (within the sides, past the bytes)', fakeImage(16000, 9000, 'image/png'), '无法解码图片：图片尺寸过大（16000×9000）', 0],
    ['a JPEG of 30000 × 30000', fakeImage(30000, 30000, 'image/jpeg'), '无法解码图片：图片尺寸过大（30000×30000）', 0],
    // Refused by the shell, in its words.
    ['ICNS bytes labelled JPEG', withBytes('image/jpeg', icns), '无法解码图片：不是可识别的图片格式', 1],
    ['text labelled JPEG', withBytes('image/jpeg', [...Buffer.from('not a picture')]), '无法解码图片：不是可识别的图片格式', 1],
  ])('%s is refused, never sent whole', async (_name, url, refusal, rounds) => {
    const { codec, asked } = countingCodec();
    setImageCodec(codec);
    await expect(engineReadableImage(url)).rejects.toThrow(refusal);
    expect(asked).toHaveLength(rounds);
  });

  it('a decoy that claims a small picture is refused by the shell\'s loader', async () => {
    // The bytes claim 16 × 16; the loader finds what they are.
    setImageCodec({
      fitJpeg: async () => {
        throw '无法解码图片：图片尺寸过大（23000×23000）';
      },
    });
    await expect(engineReadableImage(fakeImage(16, 16, 'image/jpeg'))).rejects.toThrow('无法解码图片：图片尺寸过大（23000×23000）');
  });
});
