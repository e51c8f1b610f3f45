import { describe, expect, it } from 'vitest';
import { atCosine, axis, onCircle } from './faces.testutil';
import { clusterFaces, matchPerson, suspectPerson } from './match';
import { cosine } from './similarity';
import type { ClusterFace, Person } from './types';

const person = (name: string, ...vectors: number[][]): Person => ({ id: `p_${name}`, name, vectors, updatedAt: 0 });
const d = axis(0);

describe('matchPerson', () => {
  it('matches at 0.95 and not below, taking the best vector of each person', () => {
    expect(matchPerson([person('小明', axis(1), atCosine(0.95))], d)).toEqual({ name: '小明', score: 0.95 });
    expect(matchPerson([person('小明', atCosine(0.949))], d)).toBeNull();
  });

  it('the first of equally similar people wins; people without usable vectors never match', () => {
    const people = [person('空'), person('甲', atCosine(0.97)), person('乙', atCosine(0.97))];
    expect(matchPerson(people, d)?.name).toBe('甲');
    expect(matchPerson([], d)).toBeNull();
  });

  it('a broken stored vector does not stop others from matching', () => {
    const broken = { ...person('坏'), vectors: [['a', 'b'] as unknown as number[]] };
    expect(matchPerson([broken, person('小明', atCosine(0.99))], d)?.name).toBe('小明');
  });
});

describe('suspectPerson', () => {
  it.each([
    ['0.85 ahead of 0.83', [0.85, 0.83], '小明'],
    ['a margin below 0.02', [0.86, 0.845], null],
    ['a match is never a guess', [0.95], null],
    ['below 0.85', [0.849], null],
    ['runner-up first in the list', [0.83, 0.85], '小红'],
  ])('%s', (_, scores, want) => {
    const people = scores.map((c, i) => person(['小明', '小红'][i], atCosine(c)));
    expect(suspectPerson(people, d)?.name ?? null).toBe(want);
  });

  it('reports the score and ignores people without vectors', () => {
    expect(suspectPerson([person('空'), person('小明', atCosine(0.9))], d)).toEqual({ name: '小明', score: 0.9 });
  });
});

describe('clusterFaces', () => {
  const f = (idx: number, descriptor: number[], extra: Partial<ClusterFace> = {}): ClusterFace => ({
    idx,
    descriptor,
    thumb: `t${idx}`,
    main: true,
    area: 100,
    quality: 0.9,
    ...extra,
  });
  // One group of five faces along a circle; 小明's vector is at angle 0, so
  // faces up to about 0.317 rad from it match him.
  const group = (angles: number[]) => angles.map((a, i) => f(i, onCircle(a), { quality: i === 0 ? 0.95 : 0.9 }));
  const people = [person('小明', onCircle(0))];

  it('names a group when 60 % of its voters match the best face’s person', () => {
    const faces = group([0, 0.1, 0.2, 0.34, 0.4]);
    const clusters = clusterFaces(faces, people);
    expect(clusters).toHaveLength(1);
    expect(clusters[0]).toMatchObject({ id: 'c_0', name: '小明', score: 1 });
    expect(clusters[0].suspect).toBeUndefined();
  });

  it('a failed vote leaves the group without a name and without a guess', () => {
    const faces = group([0, 0.1, 0.33, 0.34, 0.4]);
    const clusters = clusterFaces(faces, people);
    expect(clusters).toHaveLength(1);
    expect(clusters[0].name).toBe('');
    expect(clusters[0].score).toBe(0);
    expect(clusters[0].suspect).toBeUndefined();
  });

  it('weak faces do not vote while good ones exist', () => {
    // Two weak faces far from 小明 would make the vote 2 of 4 if they counted.
    const faces = [...group([0, 0.1]), f(2, onCircle(0.34), { quality: 0.3 }), f(3, onCircle(0.36), { quality: 0.3 })];
    expect(clusterFaces(faces, people).map((c) => c.name)).toContain('小明');
  });

  it('guesses a suspect for an unnamed group from its best face', () => {
    const clusters = clusterFaces([f(0, atCosine(0.9))], [person('小明', d)]);
    expect(clusters[0].name).toBe('');
    expect(clusters[0].suspect).toEqual({ name: '小明', score: 0.9 });
  });

  it('builds the cluster record and sorts by number of files, ids keeping their positions', () => {
    const faces = [
      f(0, axis(3), { thumb: 'lone' }),
      f(1, axis(0), { area: 50, thumb: 'small', main: false }),
      f(2, axis(0), { area: 90, thumb: 'large' }),
      f(3, axis(0), { area: 90, thumb: 'large-too' }),
    ];
    const clusters = clusterFaces(faces, []);
    expect(clusters.map((c) => c.id)).toEqual(['c_1', 'c_0']);
    expect(clusters[0]).toMatchObject({ fileIdxs: [1, 2, 3], mainFileIdxs: [2, 3], cover: 'large', name: '', score: 0 });
    expect(clusters[0].faces[0]).toEqual({ idx: 1, thumb: 'small', main: false, quality: 0.9, descriptor: axis(0) });
    expect(clusters[0].vectors).toEqual([axis(0), axis(0), axis(0)]);
  });

  it('the test geometry is what the names say', () => {
    expect(cosine(onCircle(0.3), onCircle(0))).toBeGreaterThan(0.95);
    expect(cosine(onCircle(0.33), onCircle(0))).toBeLessThan(0.95);
  });
});
