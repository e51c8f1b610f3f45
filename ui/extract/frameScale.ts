// Scales a decoded video picture down to preview size straight from its
// planes. Drawing a full-size frame on a canvas makes the web view convert it
// to a full-size RGBA picture first, which costs tens of megabytes per video.

export interface PlaneLayout {
  offset: number;
  stride: number;
}

/** Luma and chroma weights of a YUV picture, and whether it uses the full 0–255 range. */
export interface YuvMatrix {
  kr: number;
  kb: number;
  fullRange: boolean;
}

/** Pixel layouts read here: planar YUV (alpha ignored), NV12, and 8-bit RGB. */
export const SCALABLE_FORMATS: readonly string[] = ['I420', 'I420A', 'I422', 'I444', 'NV12', 'RGBA', 'RGBX', 'BGRA', 'BGRX'];

/** Colour matrix of a picture; without one, HD sizes are taken as BT.709 and smaller as BT.601. */
export function matrixOf(matrix: string | null | undefined, fullRange: boolean | null | undefined, height: number): YuvMatrix {
  const full = !!fullRange;
  switch (matrix) {
    case 'bt709':
      return { kr: 0.2126, kb: 0.0722, fullRange: full };
    case 'bt470bg':
    case 'smpte170m':
      return { kr: 0.299, kb: 0.114, fullRange: full };
    case 'bt2020-ncl':
      return { kr: 0.2627, kb: 0.0593, fullRange: full };
    default:
      return height > 576 ? { kr: 0.2126, kb: 0.0722, fullRange: full } : { kr: 0.299, kb: 0.114, fullRange: full };
  }
}

/** Source spans [start, end) covering each output pixel along one side; never empty. */
function spans(source: number, out: number): Int32Array {
  const s = new Int32Array(out + 1);
  for (let i = 0; i <= out; i++) s[i] = Math.min(source, Math.floor((i * source) / out));
  return s;
}

/**
 * Area-averages a picture of `width` × `height` (its planes in `src` as laid
 * out by `VideoFrame.copyTo`) into `out` (RGBA, `outW` × `outH`). False for a
 * pixel format not read here.
 */
export function scalePicture(
  src: Uint8Array,
  format: string,
  layout: readonly PlaneLayout[],
  width: number,
  height: number,
  out: Uint8ClampedArray,
  outW: number,
  outH: number,
  m: YuvMatrix,
): boolean {
  if (!SCALABLE_FORMATS.includes(format) || width < 1 || height < 1 || outW < 1 || outH < 1) return false;
  const xs = spans(width, outW);
  const ys = spans(height, outH);
  const rgb = format.startsWith('RGB') || format.startsWith('BGR');

  if (rgb) {
    const { offset, stride } = layout[0];
    const [ri, bi] = format.startsWith('RGB') ? [0, 2] : [2, 0];
    for (let oy = 0; oy < outH; oy++) {
      const y0 = ys[oy];
      const y1 = Math.max(y0 + 1, ys[oy + 1]);
      for (let ox = 0; ox < outW; ox++) {
        const x0 = xs[ox];
        const x1 = Math.max(x0 + 1, xs[ox + 1]);
        let r = 0;
        let g = 0;
        let b = 0;
        for (let y = y0; y < y1; y++) {
          let p = offset + y * stride + x0 * 4;
          for (let x = x0; x < x1; x++, p += 4) {
            r += src[p + ri];
            g += src[p + 1];
            b += src[p + bi];
          }
        }
        const n = (y1 - y0) * (x1 - x0);
        const q = (oy * outW + ox) * 4;
        out[q] = r / n;
        out[q + 1] = g / n;
        out[q + 2] = b / n;
        out[q + 3] = 255;
      }
    }
    return true;
  }

  const nv12 = format === 'NV12';
  const sx = format === 'I444' ? 0 : 1;
  const sy = format === 'I420' || format === 'I420A' || nv12 ? 1 : 0;
  const cw = (width + sx) >> sx;
  const ch = (height + sy) >> sy;
  const yPlane = layout[0];
  const uPlane = layout[1];
  const vPlane = nv12 ? layout[1] : layout[2];
  const step = nv12 ? 2 : 1;
  const vShift = nv12 ? 1 : 0;

  const { kr, kb, fullRange } = m;
  const kg = 1 - kr - kb;
  const yScale = fullRange ? 1 : 255 / 219;
  const yBase = fullRange ? 0 : 16;
  const cScale = fullRange ? 1 : 255 / 224;
  const rv = 2 * (1 - kr) * cScale;
  const gu = ((2 * kb * (1 - kb)) / kg) * cScale;
  const gv = ((2 * kr * (1 - kr)) / kg) * cScale;
  const bu = 2 * (1 - kb) * cScale;

  for (let oy = 0; oy < outH; oy++) {
    const y0 = ys[oy];
    const y1 = Math.max(y0 + 1, ys[oy + 1]);
    const c0 = Math.min(ch - 1, y0 >> sy);
    const c1 = Math.max(c0 + 1, Math.min(ch, ((y1 - 1) >> sy) + 1));
    for (let ox = 0; ox < outW; ox++) {
      const x0 = xs[ox];
      const x1 = Math.max(x0 + 1, xs[ox + 1]);
      let sumY = 0;
      for (let y = y0; y < y1; y++) {
        const row = yPlane.offset + y * yPlane.stride;
        for (let x = x0; x < x1; x++) sumY += src[row + x];
      }
      const d0 = Math.min(cw - 1, x0 >> sx);
      const d1 = Math.max(d0 + 1, Math.min(cw, ((x1 - 1) >> sx) + 1));
      let sumU = 0;
      let sumV = 0;
      for (let y = c0; y < c1; y++) {
        const uRow = uPlane.offset + y * uPlane.stride;
        const vRow = vPlane.offset + y * vPlane.stride + vShift;
        for (let x = d0; x < d1; x++) {
          sumU += src[uRow + x * step];
          sumV += src[vRow + x * step];
        }
      }
      const luma = (sumY / ((y1 - y0) * (x1 - x0)) - yBase) * yScale;
      const cn = (c1 - c0) * (d1 - d0);
      const u = sumU / cn - 128;
      const v = sumV / cn - 128;
      const q = (oy * outW + ox) * 4;
      // The clamped array rounds and clips.
      out[q] = luma + rv * v;
      out[q + 1] = luma - gu * u - gv * v;
      out[q + 2] = luma + bu * u;
      out[q + 3] = 255;
    }
  }
  return true;
}
