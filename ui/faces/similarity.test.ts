import { describe, expect, it } from 'vitest';
import { atCosine, axis, onCircle } from './faces.testutil';
import { autoNameClusters, clusterDescriptors, cosine, mergeKnownSameName, suggestMerges } from './similarity';
import type { FaceCluster } from './types';

const face = (id: string, idx: number, descriptor: number[], quality = 0.9) => ({ id, idx, descriptor, quality });
const ids = (groups: { items: { id: string }[] }[]) => groups.map((g) => g.items.map((f) => f.id));

describe('cosine', () => {
  it.each([
    ['same direction', [1, 2, 3], [2, 4, 6], 1],
    ['orthogonal', [1, 0], [0, 5], 0],
    ['opposite', [1, 1], [-1, -1], -1],
    ['a zero vector', [0, 0, 0], [1, 2, 3], 0],
    ['only the common length counts', [1, 0, 9], [1, 0], 1],
  ])('%s', (_, a, b, want) => {
    expect(cosine(a, b)).toBeCloseTo(want, 12);
  });
});

describe('clusterDescriptors', () => {
  it('links good faces at the threshold and not below it', () => {
    for (const [c, groups] of [
      [0.95, [['a', 'b']]],
      [0.949, [['a'], ['b']]],
    ] as const) {
      expect(ids(clusterDescriptors([face('a', 0, axis(0)), face('b', 1, atCosine(c))])), String(c)).toEqual(groups);
    }
  });

  it('a weak face joins its closest group at the noise threshold and starts its own below it', () => {
    for (const [c, groups] of [
      [0.95, [['a', 'w']]],
      [0.949, [['a'], ['w']]],
    ] as const) {
      const faces = [face('w', 1, atCosine(c), 0.3), face('a', 0, axis(0))];
      expect(ids(clusterDescriptors(faces)), String(c)).toEqual(groups);
    }
  });

  it('never puts two faces of one photo in a group', () => {
    // Identical faces of one photo, and a weak twin in the same photo.
    const faces = [face('a', 0, axis(0)), face('b', 0, axis(0)), face('w', 0, axis(0), 0.2)];
    expect(ids(clusterDescriptors(faces))).toEqual([['a'], ['b'], ['w']]);
  });

  it('a merged group holding one photo twice falls apart into single faces, photo by photo, best face first', () => {
    // b and c share photo 1; each is linked to a, so merging brings them together.
    const faces = [face('a', 0, axis(0)), face('b', 1, atCosine(0.97), 0.6), face('c', 1, atCosine(0.99), 0.8)];
    expect(ids(clusterDescriptors(faces))).toEqual([['a'], ['c'], ['b']]);
  });

  it('merges the closest pair first and keeps input order within a group', () => {
    // Points on a circle: b–c are the closest, then a joins, d stays apart.
    const faces = [face('a', 0, onCircle(0)), face('b', 1, onCircle(0.25)), face('c', 2, onCircle(0.28)), face('d', 3, onCircle(1.5))];
    expect(ids(clusterDescriptors(faces))).toEqual([['a', 'b', 'c'], ['d']]);
    expect(clusterDescriptors([])).toEqual([]);
  });
});

describe('suggestMerges', () => {
  const group = (idx: number, d: number[]) => ({ items: [{ idx, descriptor: d }] });

  it('keeps pairs at the floor, never pairs groups sharing a photo, best first', () => {
    const groups = [group(0, axis(0)), group(1, atCosine(0.92)), group(2, atCosine(0.919)), group(0, atCosine(0.99))];
    const pairs = suggestMerges(groups);
    expect(pairs.some((p) => p.a === 0 && p.b === 3)).toBe(false);
    expect(pairs.find((p) => p.a === 0 && p.b === 1)?.score).toBe(0.92);
    expect(pairs.some((p) => p.a === 0 && p.b === 2)).toBe(false);
    expect(pairs.map((p) => p.score)).toEqual([...pairs.map((p) => p.score)].sort((x, y) => y - x));
  });

  it('returns the best eight of nine qualifying pairs', () => {
    // Nine pairs, each in its own plane, so that no other pair qualifies.
    const scores = [0.93, 0.99, 0.95, 0.94, 0.97, 0.96, 0.98, 0.921, 0.925];
    const groups = scores.flatMap((c, k) => {
      const a = new Array(18).fill(0);
      const b = new Array(18).fill(0);
      a[2 * k] = 1;
      b[2 * k] = c;
      b[2 * k + 1] = Math.sqrt(1 - c * c);
      return [group(2 * k, a), group(2 * k + 1, b)];
    });
    expect(suggestMerges(groups, { max: 100 })).toHaveLength(9);
    const best = suggestMerges(groups);
    expect(best.map((p) => [p.a, p.b])).toEqual([1, 6, 4, 5, 2, 3, 0, 8].map((k) => [2 * k, 2 * k + 1]));
  });

  it('an empty group scores −1 and is never suggested', () => {
    expect(suggestMerges([{ items: [] }, group(0, axis(0))], { lo: -1 })).toEqual([{ a: 0, b: 1, score: -1 }]);
    expect(suggestMerges([{ items: [] }, group(0, axis(0))])).toEqual([]);
  });
});

describe('autoNameClusters', () => {
  const g = (name: string, idx: number, d: number[]) => ({ name, items: [{ idx, descriptor: d }] });
  // Neighbours on the circle are 0.96 alike; two steps apart only 0.84.
  const step = Math.acos(0.96);

  it('hands a name along a chain for at most three links', () => {
    const groups = [g('小明', 0, onCircle(0)), ...[1, 2, 3, 4].map((k) => g('', k, onCircle(k * step)))];
    const got = autoNameClusters(groups);
    expect(got.map((m) => [m.index, m.name])).toEqual([
      [1, '小明'],
      [2, '小明'],
      [3, '小明'],
    ]);
    for (const m of got) expect(m.score).toBeCloseTo(0.96, 9);
  });

  it('ignores pairs of two named groups and keeps the first name a group is given', () => {
    // The unnamed group sits between two named ones, closer to 小红.
    const groups = [g('小明', 0, onCircle(-step * 0.9)), g('小红', 1, onCircle(step * 0.5)), g('', 2, onCircle(0))];
    expect(autoNameClusters(groups).map((m) => [m.index, m.name])).toEqual([[2, '小红']]);
    expect(autoNameClusters([g('小明', 0, axis(0)), g('小红', 1, axis(0))])).toEqual([]);
  });

  it('names nothing below the floor of 0.94', () => {
    expect(autoNameClusters([g('小明', 0, axis(0)), g('', 1, atCosine(0.939))])).toEqual([]);
    expect(autoNameClusters([g('小明', 0, axis(0)), g('', 1, atCosine(0.94))])).toEqual([{ index: 1, name: '小明', score: 0.94 }]);
  });
});

describe('mergeKnownSameName', () => {
  const cluster = (id: string, name: string, fileIdxs: number[], score = 0, extra: Partial<FaceCluster> = {}): FaceCluster => ({
    id,
    name,
    score,
    cover: `cover-${id}`,
    fileIdxs,
    mainFileIdxs: fileIdxs,
    vectors: fileIdxs.map((i) => [i]),
    faces: fileIdxs.map((i) => ({ idx: i, thumb: '', main: true, quality: 0.9, descriptor: [i] })),
    ...extra,
  });

  it('makes one cluster per name from the one with most files, unnamed clusters first among equals', () => {
    const merged = mergeKnownSameName([
      cluster('c_0', '小明', [7], 0.96),
      cluster('c_1', '', [4]),
      cluster('c_2', '小明', [5, 2], 0.97),
      cluster('c_3', '小红', [1]),
      cluster('c_4', '小明', [9, 3], 0.95),
    ]);
    expect(merged.map((c) => [c.id, c.name, c.fileIdxs])).toEqual([
      ['c_2', '小明', [2, 3, 5, 7, 9]],
      ['c_1', '', [4]],
      ['c_3', '小红', [1]],
    ]);
    const m = merged[0];
    expect(m.score).toBe(0.97);
    expect(m.cover).toBe('cover-c_2');
    expect(m.mainFileIdxs).toEqual([2, 3, 5, 7, 9]);
    // Faces and vectors follow the clusters sorted by size: c_2, c_4, c_0.
    expect(m.faces.map((f) => f.idx)).toEqual([5, 2, 9, 3, 7]);
    expect(m.vectors).toEqual([[5], [2], [9], [3], [7]]);
  });
});
