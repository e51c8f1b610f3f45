import { describe, expect, it } from 'vitest';
import { matrixOf, scalePicture, type PlaneLayout, type YuvMatrix } from './frameScale';

type Rgb = [number, number, number];
const BT709 = matrixOf('bt709', false, 1080);

/** Limited-range YUV of an RGB colour under a matrix. */
function yuvOf([r, g, b]: Rgb, { kr, kb }: YuvMatrix): Rgb {
  const y = kr * r + (1 - kr - kb) * g + kb * b;
  const u = (b - y) / (2 * (1 - kb));
  const v = (r - y) / (2 * (1 - kr));
  return [16 + (y * 219) / 255, 128 + (u * 224) / 255, 128 + (v * 224) / 255].map(Math.round) as Rgb;
}

/** Lays a picture given as a colour per pixel out in a pixel format, with rows `pad` bytes longer than needed. */
function layOut(format: string, w: number, h: number, colour: (x: number, y: number) => Rgb, pad = 0): { bytes: Uint8Array; layout: PlaneLayout[] } {
  if (format === 'RGBA' || format === 'BGRA') {
    const stride = w * 4 + pad;
    const bytes = new Uint8Array(stride * h);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
      const [r, g, b] = colour(x, y);
      bytes.set(format === 'RGBA' ? [r, g, b, 255] : [b, g, r, 255], y * stride + x * 4);
    }
    return { bytes, layout: [{ offset: 0, stride }] };
  }
  const sx = format === 'I444' ? 1 : 2;
  const sy = format === 'I444' ? 1 : 2;
  const cw = Math.ceil(w / sx);
  const ch = Math.ceil(h / sy);
  const yStride = w + pad;
  const cStride = (format === 'NV12' ? cw * 2 : cw) + pad;
  const ySize = yStride * h;
  const cSize = cStride * ch;
  const bytes = new Uint8Array(ySize + cSize * (format === 'NV12' ? 1 : 2));
  // Chroma of a block is that of its top-left pixel: the test pictures are flat per block.
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) bytes[y * yStride + x] = yuvOf(colour(x, y), BT709)[0];
  for (let y = 0; y < ch; y++) for (let x = 0; x < cw; x++) {
    const [, u, v] = yuvOf(colour(x * sx, y * sy), BT709);
    if (format === 'NV12') {
      bytes[ySize + y * cStride + x * 2] = u;
      bytes[ySize + y * cStride + x * 2 + 1] = v;
    } else {
      bytes[ySize + y * cStride + x] = u;
      bytes[ySize + cSize + y * cStride + x] = v;
    }
  }
  const layout = [{ offset: 0, stride: yStride }, { offset: ySize, stride: cStride }];
  if (format !== 'NV12') layout.push({ offset: ySize + cSize, stride: cStride });
  return { bytes, layout };
}

const RED: Rgb = [230, 20, 20];
const BLUE: Rgb = [20, 20, 230];
const GREY: Rgb = [128, 128, 128];

function pixel(out: Uint8ClampedArray, w: number, x: number, y: number): number[] {
  const q = (y * w + x) * 4;
  return Array.from(out.subarray(q, q + 4));
}

function near(actual: number[], [r, g, b]: Rgb, tolerance: number): boolean {
  return Math.abs(actual[0] - r) <= tolerance && Math.abs(actual[1] - g) <= tolerance && Math.abs(actual[2] - b) <= tolerance && actual[3] === 255;
}

describe('scalePicture', () => {
  // Left half red, right half blue, bottom quarter grey: 16 × 8 pixels scaled to 4 × 2.
  const picture = (x: number, y: number): Rgb => (y >= 6 ? GREY : x < 8 ? RED : BLUE);

  it.each([
    ['I420', 0],
    ['I420', 7],
    ['NV12', 0],
    ['NV12', 3],
    ['I444', 5],
    ['RGBA', 0],
    ['BGRA', 8],
  ])('%s with rows padded by %i gives the same picture', (format, pad) => {
    const { bytes, layout } = layOut(format, 16, 8, picture, pad);
    const out = new Uint8ClampedArray(4 * 2 * 4);
    expect(scalePicture(bytes, format, layout, 16, 8, out, 4, 2, BT709)).toBe(true);
    const tolerance = format.includes('RGB') ? 0 : 4;
    expect(near(pixel(out, 4, 0, 0), RED, tolerance)).toBe(true);
    expect(near(pixel(out, 4, 1, 0), RED, tolerance)).toBe(true);
    expect(near(pixel(out, 4, 2, 0), BLUE, tolerance)).toBe(true);
    expect(near(pixel(out, 4, 3, 0), BLUE, tolerance)).toBe(true);
    // The bottom row averages two rows of colour and two of grey.
    const mixed: Rgb = [(RED[0] + GREY[0]) / 2, (RED[1] + GREY[1]) / 2, (RED[2] + GREY[2]) / 2];
    expect(near(pixel(out, 4, 0, 1), mixed, tolerance + 1)).toBe(true);
  });

  it('maps limited-range black and white to 0 and 255, full range as is', () => {
    for (const [y, want, full] of [[16, 0, false], [235, 255, false], [0, 0, true], [255, 255, true]] as const) {
      const bytes = new Uint8Array(4 + 1 + 1).fill(128);
      bytes.fill(y, 0, 4);
      const layout = [{ offset: 0, stride: 2 }, { offset: 4, stride: 1 }, { offset: 5, stride: 1 }];
      const out = new Uint8ClampedArray(4);
      scalePicture(bytes, 'I420', layout, 2, 2, out, 1, 1, matrixOf('bt709', full, 2));
      expect(Array.from(out)).toEqual([want, want, want, 255]);
    }
  });

  it('keeps the size when the picture already fits, and odd sizes read their last chroma sample', () => {
    const { bytes, layout } = layOut('I420', 5, 3, (x) => (x === 4 ? BLUE : RED));
    const out = new Uint8ClampedArray(5 * 3 * 4);
    expect(scalePicture(bytes, 'I420', layout, 5, 3, out, 5, 3, BT709)).toBe(true);
    expect(near(pixel(out, 5, 4, 2), BLUE, 4)).toBe(true);
    expect(near(pixel(out, 5, 0, 2), RED, 4)).toBe(true);
  });

  it('refuses layouts it does not read', () => {
    const out = new Uint8ClampedArray(4);
    expect(scalePicture(new Uint8Array(64), 'I010', [{ offset: 0, stride: 8 }], 2, 2, out, 1, 1, BT709)).toBe(false);
    expect(scalePicture(new Uint8Array(64), 'I420', [], 0, 2, out, 1, 1, BT709)).toBe(false);
  });
});

describe('matrixOf', () => {
  it.each([
    ['bt709', 1080, 0.2126],
    ['smpte170m', 1080, 0.299],
    ['bt470bg', 480, 0.299],
    ['bt2020-ncl', 2160, 0.2627],
    [null, 1080, 0.2126],
    [null, 480, 0.299],
  ])('%s at height %i has kr %f', (matrix, height, kr) => {
    expect(matrixOf(matrix, false, height).kr).toBe(kr);
  });
});
