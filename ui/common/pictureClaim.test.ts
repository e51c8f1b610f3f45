import { describe, expect, it } from 'vitest';
import { claimOfPicture, dataUrlBytes, earlyRefusal, tooLargeText, withinBudget, type PictureClaim } from './pictureClaim';

const be16 = (v: number) => [(v >> 8) & 255, v & 255];
const le16 = (v: number) => [v & 255, (v >> 8) & 255];
const be32 = (v: number) => [...be16(v >>> 16), ...be16(v & 0xffff)];
const le32 = (v: number) => [...le16(v & 0xffff), ...le16(v >>> 16)];
const le24 = (v: number) => [v & 255, (v >> 8) & 255, (v >> 16) & 255];
const text = (s: string) => [...Buffer.from(s, 'latin1')];
const bytes = (...parts: number[][]) => new Uint8Array(parts.flat());
const box = (type: string, body: number[]) => [...be32(8 + body.length), ...text(type), ...body];

const png = (w: number, h: number) => bytes([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], be32(13), text('IHDR'), be32(w), be32(h), [8, 2, 0, 0, 0], [0, 0, 0, 0]);
const jpeg = (w: number, h: number, sof = 0xc0, components = 3) =>
  bytes([0xff, 0xd8], [0xff, 0xe1, 0, 6, 0x45, 0x78, 0x69, 0x66], [0xff, sof, 0, 8 + 3 * components, 8], be16(h), be16(w), [components], Array(3 * components).fill(1));
// The 35-byte GIF: a logical screen of w × h, one 1 × 1 frame at (x, y).
const gif = (w: number, h: number, frame: [number, number, number, number] = [0, 0, 1, 1]) =>
  bytes(text('GIF89a'), le16(w), le16(h), [0, 0, 0], [0x21, 0xf9, 4, 0, 0, 0, 0, 0], [0x2c], ...frame.map(le16), [0], [2, 2, 0x4c, 1, 0], [0x3b]);
const bmp = (w: number, h: number, compression = 0) => bytes(text('BM'), le32(0), le32(0), le32(54), le32(40), le32(w), le32(h >>> 0), le16(1), le16(8), le32(compression));
const webpVp8x = (w: number, h: number) => bytes(text('RIFF'), le32(22), text('WEBPVP8X'), le32(10), [0, 0, 0, 0], le24(w - 1), le24(h - 1));
const webpVp8l = (w: number, h: number) => bytes(text('RIFF'), le32(22), text('WEBPVP8L'), le32(5), [0x2f], le32((w - 1) | ((h - 1) << 14)));
const webpVp8 = (w: number, h: number) => bytes(text('RIFF'), le32(22), text('WEBPVP8 '), le32(10), [0, 0, 0, 0x9d, 0x01, 0x2a], le16(w), le16(h));
const tiff = (w: number, h: number, big = false) =>
  big
    ? bytes(text('MM'), [0, 42], be32(8), be16(2), be16(256), be16(4), be32(1), be32(w), be16(257), be16(4), be32(1), be32(h), be32(0))
    : bytes(text('II'), [42, 0], le32(8), le16(2), le16(256), le16(3), le32(1), le16(w), [0, 0], le16(257), le16(3), le32(1), le16(h), [0, 0], le32(0));
const ispe = (w: number, h: number) => box('ispe', [0, 0, 0, 0, ...be32(w), ...be32(h)]);
const isoImage = (brand: string, sizes: [number, number][]) =>
  bytes(box('ftyp', [...text(brand), 0, 0, 0, 0, ...text('mif1')]), box('meta', [0, 0, 0, 0, ...box('iprp', box('ipco', sizes.flatMap(([w, h]) => ispe(w, h))))]));
const ico = (entries: number[][]) => {
  const head = [0, 0, 1, 0, ...le16(entries.length)];
  let at = 6 + 16 * entries.length;
  const dir = entries.flatMap((data) => {
    const e = [0, 0, 0, 0, 1, 0, 32, 0, ...le32(data.length), ...le32(at)];
    at += data.length;
    return e;
  });
  return bytes(head, dir, ...entries);
};
const icns = (entries: [string, number[]][]) => {
  const body = entries.flatMap(([type, data]) => [...text(type), ...be32(8 + data.length), ...data]);
  return bytes(text('icns'), be32(8 + body.length), body);
};
const tga = (w: number, h: number) => bytes([0, 0, 2], [0, 0, 0, 0, 0], [0, 0, 0, 0], le16(w), le16(h), [24, 0]);
const jxl = (w: number, h: number) => {
  // Not divisible by 8: two selector bits then the size, ratio 0, then the width.
  const bits: number[] = [0];
  const put = (v: number, n: number) => {
    for (let k = 0; k < n; k++) bits.push((v >> k) & 1);
  };
  put(3, 2);
  put(h - 1, 30);
  put(0, 3);
  put(3, 2);
  put(w - 1, 30);
  const out = [0xff, 0x0a];
  for (let i = 0; i < bits.length; i += 8) out.push(bits.slice(i, i + 8).reduce((v, b, k) => v | (b << k), 0));
  return bytes(out);
};

describe('the size a picture claims, from its bytes alone', () => {
  it.each<[string, Uint8Array, Partial<PictureClaim>]>([
    ['PNG', png(16000, 9000), { format: 'png', width: 16000, height: 9000 }],
    ['baseline JPEG', jpeg(6000, 4000), { format: 'jpeg', width: 6000, height: 4000, progressive: false, components: 3 }],
    ['JPEG with stray bytes before its frame', bytes([0xff, 0xd8, 0xff, 0xe0, 0, 4, 0, 0], [0, 0, 0], [0xff, 0xc1, 0, 11, 8], be16(300), be16(400), [1, 1, 0x11, 0]), { format: 'jpeg', width: 400, height: 300 }],
    ['progressive JPEG', jpeg(4000, 3000, 0xc2, 1), { format: 'jpeg', width: 4000, height: 3000, progressive: true, components: 1 }],
    ['GIF: its logical screen', gif(23000, 23000), { format: 'gif', width: 23000, height: 23000 }],
    ['GIF: a frame reaching past its screen', gif(1, 1, [100, 200, 20000, 300]), { format: 'gif', width: 20100, height: 500 }],
    ['BMP', bmp(800, 600), { format: 'bmp', width: 800, height: 600 }],
    ['BMP, RLE8, top-down (negative height)', bmp(16000, -16000, 1), { format: 'bmp', width: 16000, height: 16000 }],
    ['WebP VP8X', webpVp8x(12000, 12000), { format: 'webp', width: 12000, height: 12000 }],
    ['WebP VP8L', webpVp8l(9000, 7000), { format: 'webp', width: 9000, height: 7000 }],
    ['WebP VP8', webpVp8(16383, 4000), { format: 'webp', width: 16383, height: 4000 }],
    ['TIFF, little-endian, SHORT sides', tiff(3000, 2000), { format: 'tiff', width: 3000, height: 2000 }],
    ['TIFF, big-endian, LONG sides', tiff(16000, 16000, true), { format: 'tiff', width: 16000, height: 16000 }],
    ['AVIF: the largest ispe', isoImage('avif', [[512, 512], [20000, 20000]]), { format: 'avif', width: 20000, height: 20000 }],
    ['HEIC: a grid and its tiles', isoImage('heic', [[512, 512], [8064, 6048]]), { format: 'heif', width: 8064, height: 6048 }],
    ['ICO holding a PNG', ico([png(30000, 30000) as unknown as number[]].map((b) => [...b])), { format: 'ico', width: 30000, height: 30000 }],
    ['ICNS holding a PNG', icns([['ic10', [...png(20000, 20000)]]]), { format: 'icns', width: 20000, height: 20000 }],
    ['ICNS of plain icons', icns([['ic07', [0, 0, 0, 0]], ['is32', [1]]]), { format: 'icns', width: 128, height: 128 }],
    ['TGA, no signature', tga(16000, 16000), { format: 'tga', width: 16000, height: 16000 }],
    ['JPEG XL codestream', jxl(20000, 300), { format: 'jxl', width: 20000, height: 300 }],
    ['text', bytes(text('hello, not a picture at all')), { format: 'unknown', width: 0, height: 0 }],
    ['nothing', bytes([]), { format: 'unknown', width: 0, height: 0 }],
    ['a PNG cut before its header', png(100, 100).subarray(0, 20), { format: 'png', width: 0, height: 0 }],
  ])('%s', (_name, b, want) => {
    expect(claimOfPicture(b)).toMatchObject(want);
  });
});

describe('the decode budget (512 MiB of pixels, twice; 16384 a side)', () => {
  it.each<[string, PictureClaim, number, boolean]>([
    ['60 megapixels', { format: 'png', width: 9000, height: 6700 }, 1, true],
    ['8192 × 8192: exactly the budget', { format: 'png', width: 8192, height: 8192 }, 1, true],
    ['8192 × 8193', { format: 'png', width: 8192, height: 8193 }, 1, false],
    ['16000 × 9000: within the sides, past the bytes', { format: 'png', width: 16000, height: 9000 }, 1, false],
    ['16385 × 10: past a side', { format: 'png', width: 16385, height: 10 }, 1, false],
    ['0 × 0: claims nothing', { format: 'png', width: 0, height: 0 }, 1, false],
    ['a 100-megapixel JPEG decoded whole', { format: 'jpeg', width: 12000, height: 8400, components: 3 }, 1, false],
    ['the same JPEG at 1/4', { format: 'jpeg', width: 12000, height: 8400, components: 3 }, 4, true],
    ['a 30000² JPEG at 1/8: past the stored pixels', { format: 'jpeg', width: 30000, height: 30000, components: 3 }, 8, false],
    ['the same JPEG progressive at 1/4: its coefficients', { format: 'jpeg', width: 12000, height: 8400, progressive: true, components: 3 }, 4, false],
    ['a progressive 40-megapixel JPEG at 1/4', { format: 'jpeg', width: 7750, height: 5200, progressive: true, components: 3 }, 4, true],
  ])('%s', (_name, claim, denom, ok) => {
    expect(withinBudget(claim, denom)).toBe(ok);
  });
});

describe('refusing a picture early, before the shell is asked (never admitting one)', () => {
  it.each<[string, Uint8Array, string | null]>([
    ['the 35-byte GIF claiming 23000²', gif(23000, 23000), tooLargeText(23000, 23000)],
    ['a PNG of 16000 × 9000', png(16000, 9000), '无法解码图片：图片尺寸过大（16000×9000）'],
    ['a BMP RLE8 of 16000²', bmp(16000, 16000, 1), tooLargeText(16000, 16000)],
    ['a WebP of 12000²', webpVp8x(12000, 12000), tooLargeText(12000, 12000)],
    // The rest is the shell's to judge: no decoder here, or a claim that may not be what the bytes are.
    ['TGA bytes', tga(64, 64), null],
    ['ICNS bytes', icns([['ic07', [0]]]), null],
    ['text', bytes(text('not a picture')), null],
    ['a PNG of 4000 × 3000', png(4000, 3000), null],
    ['a GIF of 640 × 480', gif(640, 480), null],
    // A JPEG at the scale the shell decodes it at: a camera's 12000 × 8400 is the shell's to judge.
    ['a baseline JPEG of 12000 × 8400', jpeg(12000, 8400), null],
    ['a progressive JPEG of 11000²', jpeg(11000, 11000, 0xc2), null],
    ['a JPEG of 30000²: past the stored pixels at any scale', jpeg(30000, 30000), tooLargeText(30000, 30000)],
  ])('%s', (_name, b, refusal) => {
    expect(earlyRefusal(b)).toBe(refusal);
  });

  it('judges a JPEG whole only when asked to', () => {
    expect(earlyRefusal(jpeg(12000, 8400), true)).toBe(tooLargeText(12000, 8400));
  });

  it('judges a data URL by its bytes, whatever its label', () => {
    const url = (b: Uint8Array, type: string) => `data:${type};base64,${Buffer.from(b).toString('base64')}`;
    expect(earlyRefusal(dataUrlBytes(url(gif(23000, 23000), 'image/jpeg'))!)).toBe(tooLargeText(23000, 23000));
    expect(dataUrlBytes('data:image/png,plain')).toBeNull();
    expect(Array.from(dataUrlBytes(url(png(10, 10), 'image/tiff'))!)).toEqual(Array.from(png(10, 10)));
  });
});
