// Face descriptors with exactly known similarities, for the faces tests. Each
// has the 128 numbers of a real descriptor: 5 that carry it, then zeros.

const DIMS = 128;
const full = (v: number[]) => [...v, ...new Array<number>(DIMS - v.length).fill(0)];

/**
 * A 5-float vector whose cosine with `axis(k)` is exactly `c` (given to three
 * decimals): integer components whose squares sum to 1000², so both the dot
 * product and the lengths are exact and the cosine is the division c·1000 / 1000.
 */
export function atCosine(c: number, k = 0): number[] {
  const v = alongFirst(c);
  return full([...v.slice(1, k + 1), v[0], ...v.slice(k + 1)]);
}

function alongFirst(c: number): number[] {
  const m = 1000;
  const b1 = Math.round(c * m);
  const rest = m * m - b1 * b1;
  // Greedy four-square decomposition with backtracking over the first two.
  for (let a = Math.floor(Math.sqrt(rest)); a >= 0; a--) {
    const r1 = rest - a * a;
    for (let b = Math.min(a, Math.floor(Math.sqrt(r1))); b >= 0; b--) {
      const r2 = r1 - b * b;
      for (let d = Math.min(b, Math.floor(Math.sqrt(r2))); d >= 0; d--) {
        const r3 = r2 - d * d;
        const e = Math.round(Math.sqrt(r3));
        if (e * e === r3 && e <= d) {
          return [b1, a, b, d, e];
        }
      }
    }
  }
  throw new Error(`no vector at cosine ${c}`);
}

/** The unit vector along one of the 5 axes. */
export function axis(i: number): number[] {
  return full([0, 0, 0, 0, 0].map((_, k) => (k === i ? 1 : 0)));
}

/** A unit vector in the plane of the first two axes, at an angle (radians). */
export function onCircle(angle: number): number[] {
  return full([Math.cos(angle), Math.sin(angle), 0, 0, 0]);
}
