// Face similarity and the grouping of a batch's faces into people. Pure
// functions over descriptors; the networks are not needed here.
import type { AutoNameMatch, FaceCluster, MergePair } from './types';

/** Clustering link threshold; a person match needs at least this. */
export const FACE_MATCH_THRESHOLD = 0.95;
/** Faces below this do not seed groups and do not vote on a name. */
export const MIN_FACE_QUALITY = 0.55;
export const SUSPECT_THRESHOLD = 0.85;
export const SUSPECT_MARGIN = 0.02;
export const NAME_VOTE_SHARE = 0.6;
export const MERGE_SUGGESTION_FLOOR = 0.92;
export const MERGE_SUGGESTION_COUNT = 8;
export const AUTO_NAME_FLOOR = 0.94;
export const AUTO_NAME_PASSES = 3;

export type Descriptor = ArrayLike<number>;

/** Cosine similarity over the common length; 0 when either side is all zeros. */
export function cosine(a: Descriptor, b: Descriptor): number {
  const n = Math.min(a.length, b.length);
  let dot = 0;
  let sa = 0;
  let sb = 0;
  for (let i = 0; i < n; i++) {
    const x = a[i];
    const y = b[i];
    dot += x * y;
    sa += x * x;
    sb += y * y;
  }
  if (sa === 0 || sb === 0) return 0;
  return dot / (Math.sqrt(sa) * Math.sqrt(sb));
}

export interface FaceLike {
  idx: number;
  descriptor: Descriptor;
}

export interface QualityFace extends FaceLike {
  quality: number;
}

/** Mean cosine over face pairs of different files; −1 when there is none. */
export function averageLinkage(a: readonly FaceLike[], b: readonly FaceLike[]): number {
  let sum = 0;
  let count = 0;
  for (const x of a)
    for (const y of b) {
      if (x.idx === y.idx) continue;
      sum += cosine(x.descriptor, y.descriptor);
      count++;
    }
  return count ? sum / count : -1;
}

export interface DescriptorCluster<F extends FaceLike> {
  items: F[];
  vectors: Descriptor[];
}

export interface ClusterOptions {
  threshold?: number;
  minQuality?: number;
  noiseThreshold?: number;
}

function allDifferentFiles(faces: readonly FaceLike[]): boolean {
  const seen = new Set<number>();
  for (const f of faces) {
    if (seen.has(f.idx)) return false;
    seen.add(f.idx);
  }
  return true;
}

/**
 * Average-linkage merging of the good faces, weak faces attached to their
 * closest group, then groups holding two faces of one photo split apart.
 */
export function clusterDescriptors<F extends QualityFace>(faces: readonly F[], options: ClusterOptions = {}): DescriptorCluster<F>[] {
  const T = options.threshold ?? FACE_MATCH_THRESHOLD;
  const Q = options.minQuality ?? MIN_FACE_QUALITY;
  const W = options.noiseThreshold ?? T;
  if (!faces.length) return [];
  const good = faces.filter((f) => f.quality >= Q);
  const weak = faces.filter((f) => !(f.quality >= Q));

  const groups = mergeByLinkage(good, T);

  for (const w of weak) {
    let chosen = -1;
    let best = 0;
    for (let g = 0; g < groups.length; g++) {
      const group = groups[g];
      if (group.some((f) => f.idx === w.idx)) continue;
      let affinity = 0;
      for (const f of group) {
        const c = cosine(w.descriptor, f.descriptor);
        if (c > affinity) affinity = c;
      }
      if (affinity > best) {
        best = affinity;
        chosen = g;
      }
    }
    if (chosen >= 0 && best >= W) groups[chosen].push(w);
    else groups.push([w]);
  }

  return splitRepeatedPhotos(groups, T).map((items) => ({ items, vectors: items.map((f) => f.descriptor) }));
}

/**
 * Merges the closest pair of groups while their linkage reaches T. Linkage
 * values are kept between passes; only the merged group's row is recomputed,
 * in the same order as a fresh computation, so ties fall the same way.
 */
function mergeByLinkage<F extends FaceLike>(faces: readonly F[], T: number): F[][] {
  const groups: F[][] = faces.map((f) => [f]);
  // link[i][j] for i < j, indexed by current group positions.
  const link: number[][] = groups.map((_, i) => groups.map((__, j) => (j > i ? averageLinkage(groups[i], groups[j]) : -Infinity)));
  while (groups.length > 1) {
    let bi = -1;
    let bj = -1;
    let best = -Infinity;
    for (let i = 0; i < groups.length; i++) {
      const row = link[i];
      for (let j = i + 1; j < groups.length; j++) {
        if (bi < 0 || row[j] > best) {
          best = row[j];
          bi = i;
          bj = j;
        }
      }
    }
    if (!(best >= T)) break;
    groups[bi].push(...groups[bj]);
    groups.splice(bj, 1);
    link.splice(bj, 1);
    for (const row of link) row.splice(bj, 1);
    for (let k = 0; k < groups.length; k++) {
      if (k < bi) link[k][bi] = averageLinkage(groups[k], groups[bi]);
      else if (k > bi) link[bi][k] = averageLinkage(groups[bi], groups[k]);
    }
  }
  return groups;
}

/** Connected parts of faces from different photos linked at ≥ T, in order of their first face. */
function linkedParts<F extends FaceLike>(group: readonly F[], T: number): F[][] {
  const parent = group.map((_, i) => i);
  const root = (i: number): number => {
    while (parent[i] !== i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  for (let i = 0; i < group.length; i++)
    for (let j = i + 1; j < group.length; j++) {
      if (group[i].idx === group[j].idx) continue;
      if (cosine(group[i].descriptor, group[j].descriptor) >= T) {
        const a = root(i);
        const b = root(j);
        if (a !== b) parent[Math.max(a, b)] = Math.min(a, b);
      }
    }
  const parts = new Map<number, F[]>();
  group.forEach((f, i) => {
    const r = root(i);
    const part = parts.get(r);
    if (part) part.push(f);
    else parts.set(r, [f]);
  });
  // Roots are each part's first face, so the map's order is first-face order.
  return [...parts.values()];
}

function splitRepeatedPhotos<F extends QualityFace>(groups: F[][], T: number): F[][] {
  const out: F[][] = [];
  const queue = [...groups];
  while (queue.length) {
    const group = queue.shift()!;
    if (allDifferentFiles(group)) {
      out.push(group);
      continue;
    }
    const parts = linkedParts(group, T);
    if (parts.length === 1) {
      // Everything is linked, yet a photo repeats: no way to tell who is who.
      const byFile = new Map<number, F[]>();
      for (const f of group) {
        const list = byFile.get(f.idx);
        if (list) list.push(f);
        else byFile.set(f.idx, [f]);
      }
      for (const list of byFile.values()) {
        const sorted = list.map((f, i) => ({ f, i })).sort((x, y) => y.f.quality - x.f.quality || x.i - y.i);
        for (const { f } of sorted) out.push([f]);
      }
      continue;
    }
    for (const part of parts) {
      if (allDifferentFiles(part)) out.push(part);
      else queue.push(part);
    }
  }
  return out;
}

function shareFile(a: readonly FaceLike[], b: readonly FaceLike[]): boolean {
  const files = new Set(a.map((f) => f.idx));
  return b.some((f) => files.has(f.idx));
}

/** Mean cosine over every pair of faces; −1 when either side is empty. */
function meanSimilarity(a: readonly FaceLike[], b: readonly FaceLike[]): number {
  if (!a.length || !b.length) return -1;
  let sum = 0;
  for (const x of a) for (const y of b) sum += cosine(x.descriptor, y.descriptor);
  return sum / (a.length * b.length);
}

export interface MergeGroup {
  items: readonly FaceLike[];
}

/** Pairs of groups sharing no photo whose mean similarity reaches `lo`, best first. */
export function suggestMerges(groups: readonly MergeGroup[], options: { lo?: number; max?: number } = {}): MergePair[] {
  const lo = options.lo ?? MERGE_SUGGESTION_FLOOR;
  const max = options.max ?? MERGE_SUGGESTION_COUNT;
  const pairs: MergePair[] = [];
  for (let a = 0; a < groups.length; a++)
    for (let b = a + 1; b < groups.length; b++) {
      if (shareFile(groups[a].items, groups[b].items)) continue;
      const score = meanSimilarity(groups[a].items, groups[b].items);
      if (score >= lo) pairs.push({ a, b, score });
    }
  pairs.sort((x, y) => y.score - x.score);
  return pairs.slice(0, Math.max(0, max));
}

export interface NamedGroup extends MergeGroup {
  name: string;
}

/**
 * Unnamed groups that take the name of a very similar named group; a name
 * handed on in one pass can travel on in the next, for at most three passes.
 */
export function autoNameClusters(groups: readonly NamedGroup[], options: { lo?: number } = {}): AutoNameMatch[] {
  const lo = options.lo ?? AUTO_NAME_FLOOR;
  const assigned = new Map<number, { name: string; score: number }>();
  // The pairs do not depend on names, so one list serves every pass.
  const pairs = suggestMerges(groups, { lo, max: Math.max(1, groups.length * groups.length) });
  for (let pass = 0; pass < AUTO_NAME_PASSES; pass++) {
    const names = groups.map((g, i) => assigned.get(i)?.name ?? g.name ?? '');
    let any = false;
    for (const p of pairs) {
      const na = names[p.a];
      const nb = names[p.b];
      if (!!na === !!nb) continue;
      const unnamed = na ? p.b : p.a;
      if (assigned.has(unnamed)) continue;
      assigned.set(unnamed, { name: na || nb, score: p.score });
      any = true;
    }
    if (!any) break;
  }
  return [...assigned.entries()].sort((x, y) => x[0] - y[0]).map(([index, m]) => ({ index, name: m.name, score: m.score }));
}

const byFileCount = <C extends { fileIdxs: readonly number[] }>(a: C, b: C) => b.fileIdxs.length - a.fileIdxs.length;

const sortedUnion = (lists: readonly (readonly number[])[]) => [...new Set(lists.flat())].sort((a, b) => a - b);

/** One cluster per name: clusters sharing a name become the one with most files. */
export function mergeKnownSameName<C extends FaceCluster>(clusters: readonly C[]): C[] {
  const unnamed = clusters.filter((c) => !c.name);
  const byName = new Map<string, C[]>();
  for (const c of clusters) {
    if (!c.name) continue;
    const list = byName.get(c.name);
    if (list) list.push(c);
    else byName.set(c.name, [c]);
  }
  const named: C[] = [];
  for (const list of byName.values()) {
    if (list.length === 1) {
      named.push(list[0]);
      continue;
    }
    const sorted = [...list].sort(byFileCount);
    named.push({
      ...sorted[0],
      score: Math.max(...sorted.map((c) => c.score)),
      fileIdxs: sortedUnion(sorted.map((c) => c.fileIdxs)),
      mainFileIdxs: sortedUnion(sorted.map((c) => c.mainFileIdxs)),
      vectors: sorted.flatMap((c) => c.vectors),
      faces: sorted.flatMap((c) => c.faces),
    });
  }
  return [...unnamed, ...named].sort(byFileCount);
}
