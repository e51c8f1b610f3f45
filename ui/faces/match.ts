// Naming a batch's face groups from the people library.
import {
  FACE_MATCH_THRESHOLD,
  MIN_FACE_QUALITY,
  NAME_VOTE_SHARE,
  SUSPECT_MARGIN,
  SUSPECT_THRESHOLD,
  clusterDescriptors,
  cosine,
  type Descriptor,
} from './similarity';
import type { ClusterFace, FaceCluster, Person, PersonMatch, SuspectGuess } from './types';

/**
 * Each person's best similarity with d; people without vectors are left out.
 * A stored vector that is not a list of numbers counts as absent: its NaN
 * would otherwise win every comparison it is first in.
 */
function personScores(people: readonly Person[], d: Descriptor): { name: string; score: number }[] {
  const out: { name: string; score: number }[] = [];
  for (const p of people) {
    if (!Array.isArray(p.vectors)) continue;
    let score = -Infinity;
    for (const v of p.vectors) {
      const c = Array.isArray(v) ? cosine(d, v) : NaN;
      if (Number.isFinite(c) && c > score) score = c;
    }
    if (score > -Infinity) out.push({ name: p.name, score });
  }
  return out;
}

/** The most similar person when the similarity reaches the match threshold. */
export function matchPerson(people: readonly Person[], d: Descriptor): PersonMatch | null {
  let best: { name: string; score: number } | null = null;
  for (const s of personScores(people, d)) if (!best || s.score > best.score) best = s;
  return best && best.score >= FACE_MATCH_THRESHOLD ? { name: best.name, score: best.score } : null;
}

/** A close but unsure guess that leads the next person clearly. */
export function suspectPerson(people: readonly Person[], d: Descriptor): SuspectGuess | null {
  let best: { name: string; score: number } | null = null;
  let bestScore = 0;
  let runnerUp = 0;
  for (const s of personScores(people, d)) {
    if (s.score > bestScore) {
      runnerUp = bestScore;
      bestScore = s.score;
      best = s;
    } else if (s.score > runnerUp) runnerUp = s.score;
  }
  if (!best) return null;
  if (bestScore < SUSPECT_THRESHOLD || bestScore >= FACE_MATCH_THRESHOLD) return null;
  if (bestScore - runnerUp < SUSPECT_MARGIN) return null;
  return { name: best.name, score: bestScore };
}

/** The highest-quality item, the first among equals. */
function bestOf<F extends { quality: number }>(faces: readonly F[]): F | undefined {
  let best: F | undefined;
  for (const f of faces) if (!best || f.quality > best.quality) best = f;
  return best;
}

/** Groups the faces into people and names the groups most of whose faces agree. */
export function clusterFaces(faces: readonly ClusterFace[], people: readonly Person[]): FaceCluster[] {
  const clusters = clusterDescriptors(faces).map((group, i): FaceCluster => {
    const items = group.items;
    const best = bestOf(items);
    let name = '';
    let score = 0;
    const match = best ? matchPerson(people, best.descriptor) : null;
    if (match) {
      const good = items.filter((f) => f.quality >= MIN_FACE_QUALITY);
      const voters = good.length ? good : items;
      const agree = voters.filter((f) => matchPerson(people, f.descriptor)?.name === match.name).length;
      if (agree / voters.length >= NAME_VOTE_SHARE) {
        name = match.name;
        score = match.score;
      }
    }
    let cover = '';
    let largest = -Infinity;
    for (const f of items)
      if (f.area > largest) {
        largest = f.area;
        cover = f.thumb;
      }
    const cluster: FaceCluster = {
      id: `c_${i}`,
      name,
      score,
      cover: cover || '',
      fileIdxs: [...new Set(items.map((f) => f.idx))],
      mainFileIdxs: items.filter((f) => f.main).map((f) => f.idx),
      vectors: items.map((f) => f.descriptor),
      faces: items.map((f) => ({ idx: f.idx, thumb: f.thumb, main: f.main, quality: f.quality, descriptor: f.descriptor })),
    };
    if (!name && best) {
      const suspect = suspectPerson(people, best.descriptor);
      if (suspect) cluster.suspect = suspect;
    }
    return cluster;
  });
  return clusters.sort((a, b) => b.fileIdxs.length - a.fileIdxs.length);
}
