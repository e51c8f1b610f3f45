// What the faces panel, the face review and the transfer picker do to the
// batch's clusters, the people library, the batch and the correction stores.
// Each action reads a snapshot of the window's state and returns the changes;
// the window applies them (and saves a changed library at once). Corrections
// are written to their stores by the action itself.
import type { FileItem } from '../batch/types';
import {
  FACE_DISMISSED_KEY,
  MERGE_DISMISSED_KEY,
  MERGE_DISMISSED_V2_KEY,
  SUSPECT_DISMISSED_KEY,
  SUSPECT_REJECTED_KEY,
  bestDescriptor,
  clusterFingerprint,
  faceFingerprint,
  addToSetStore,
  appendToStore,
  mergePairKey,
} from './corrections';
import { rememberPerson } from './people';
import { assignPerson, buildMergeSuggestions, personByFile } from './scan';
import { mergeKnownSameName } from './similarity';
import type { ClusterFaceRef, DismissedMergePair, DismissedSuspect, FaceCluster, MergeSuggestion, Person } from './types';

/** The window's faces state an action reads. */
export interface FaceSnapshot {
  clusters: readonly FaceCluster[];
  people: readonly Person[];
  suggestions: readonly MergeSuggestion[];
  groupPhotoIdxs: readonly number[];
}

/** What an action changes; absent fields stay as they are. */
export interface FaceChange {
  clusters?: FaceCluster[];
  /** A changed library, to be saved at once. */
  people?: Person[];
  suggestions?: MergeSuggestion[];
  groupPhotoIdxs?: number[];
  /** An update of the latest batch. */
  items?: (items: FileItem[]) => FileItem[];
  status?: string;
}

const UNNAMED = '未命名';

export { addToSetStore, appendToStore };

const distinct = (xs: Iterable<number>) => [...new Set(xs)];

/** The cluster with these faces, its file lists and vectors recomputed. */
export function withFaces(c: FaceCluster, faces: ClusterFaceRef[], vectorsOf: (fs: ClusterFaceRef[]) => number[][] = (fs) => fs.map((f) => f.descriptor)): FaceCluster {
  return {
    ...c,
    faces,
    fileIdxs: distinct(faces.map((f) => f.idx)),
    mainFileIdxs: distinct(faces.filter((f) => f.main).map((f) => f.idx)),
    vectors: vectorsOf(faces),
  };
}

const find = (s: FaceSnapshot, id: string) => s.clusters.find((c) => c.id === id);
const replace = (s: FaceSnapshot, id: string, next: FaceCluster) => s.clusters.map((c) => (c.id === id ? next : c));

function withoutSuspect(c: FaceCluster): FaceCluster {
  const { suspect: _gone, ...rest } = c;
  return rest;
}

/** Names a cluster with the text typed into its card. */
export function nameCluster(s: FaceSnapshot, id: string, typed: string | undefined): FaceChange {
  const c = find(s, id);
  const name = (typed ?? '').trim();
  if (!c || !name) return {};
  const fileIdxs = [...c.fileIdxs];
  return {
    people: rememberPerson(s.people, name, c.vectors, c.cover),
    clusters: mergeKnownSameName(replace(s, id, { ...c, name })),
    items: (items) => assignPerson(items, fileIdxs, name),
    status: `已把 ${fileIdxs.length} 张照片标成「${name}」，下次再遇到她就自动认出来了`,
  };
}

export function confirmSuspect(s: FaceSnapshot, id: string): FaceChange {
  const c = find(s, id);
  if (!c || !c.suspect) return {};
  const { name, score } = c.suspect;
  const fileIdxs = [...c.fileIdxs];
  return {
    people: rememberPerson(
      s.people,
      name,
      c.faces.map((f) => f.descriptor),
      c.cover,
    ),
    clusters: mergeKnownSameName(replace(s, id, { ...withoutSuspect(c), name, score })),
    items: (items) => assignPerson(items, fileIdxs, name),
    status: `已确认是「${name}」，这类照片下次就自动认出来了`,
  };
}

/** Turns a guess down for this cluster and for faces close to its best one. */
export function rejectSuspect(s: FaceSnapshot, id: string): FaceChange {
  const c = find(s, id);
  if (!c || !c.suspect) return {};
  const name = c.suspect.name;
  void addToSetStore(SUSPECT_DISMISSED_KEY, [`${clusterFingerprint(c)}:${name}`]);
  const best = bestDescriptor(c);
  if (best) void appendToStore(SUSPECT_REJECTED_KEY, [{ name, d: best } satisfies DismissedSuspect]);
  return { clusters: replace(s, id, withoutSuspect(c)) };
}

/** Takes the name off the cluster and its files; the library keeps the person. */
export function clearClusterName(s: FaceSnapshot, id: string): FaceChange {
  const c = find(s, id);
  if (!c) return {};
  const files = new Set(c.fileIdxs);
  return {
    clusters: replace(s, id, { ...c, name: '' }),
    items: (items) => items.map((it, i) => (files.has(i) ? { ...it, person: '' } : it)),
  };
}

/** The cluster is no face at all: its faces leave every cluster, now and in later scans. */
export function dismissCluster(s: FaceSnapshot, id: string): FaceChange {
  const c = find(s, id);
  if (!c) return {};
  const prints = new Set(c.faces.map((f) => faceFingerprint(f.descriptor)));
  void addToSetStore(FACE_DISMISSED_KEY, prints);
  const clusters: FaceCluster[] = [];
  for (const k of s.clusters) {
    const kept = k.faces.filter((f) => !prints.has(faceFingerprint(f.descriptor)));
    if (!kept.length) continue;
    // A file whose main face here went gets its best remaining face here as main.
    const best = new Map<number, ClusterFaceRef>();
    const hasMain = new Set(kept.filter((f) => f.main).map((f) => f.idx));
    for (const f of kept) {
      if (hasMain.has(f.idx)) continue;
      const b = best.get(f.idx);
      if (!b || f.quality > b.quality) best.set(f.idx, f);
    }
    const faces = kept.map((f) => (best.get(f.idx) === f ? { ...f, main: true } : f));
    clusters.push(withFaces(k, faces, (fs) => fs.slice(-8).map((f) => f.descriptor)));
  }
  const perFile = new Map<number, number>();
  for (const k of clusters) for (const f of k.faces) perFile.set(f.idx, (perFile.get(f.idx) ?? 0) + 1);
  const nameOf = new Map<number, string>();
  for (const k of clusters) if (k.name) for (const i of k.mainFileIdxs) nameOf.set(i, k.name);
  const files = distinct(c.fileIdxs);
  return {
    clusters,
    suggestions: buildMergeSuggestions(clusters),
    groupPhotoIdxs: s.groupPhotoIdxs.filter((i) => (perFile.get(i) ?? 0) >= 2),
    items: (items) => {
      let next = items;
      for (const i of files) {
        const name = nameOf.get(i);
        next = name ? assignPerson(next, [i], name) : next.map((it, k) => (k === i ? { ...it, person: '' } : it));
      }
      return next;
    },
    status: '已删掉这个误检人脸，这张照片以后也不会再被认成有人',
  };
}

/** Accepts a merge suggestion: B joins A. */
export function mergeClusters(s: FaceSnapshot, aId: string, bId: string): FaceChange {
  const a = find(s, aId);
  const b = find(s, bId);
  if (!a || !b || a === b) return {};
  const merged = withFaces(
    { ...a, name: a.name || b.name, score: Math.max(a.score, b.score), cover: a.cover || b.cover },
    [...a.faces, ...b.faces],
  );
  let people: Person[] | undefined;
  if (merged.name) {
    const learner = a.name ? b : a;
    people = rememberPerson(
      s.people,
      merged.name,
      learner.faces.map((f) => f.descriptor),
      merged.cover,
    );
  }
  const clusters = s.clusters.filter((c) => c.id !== bId).map((c) => (c.id === aId ? merged : c));
  const gone = new Set([aId, bId]);
  return {
    clusters,
    ...(people ? { people } : {}),
    suggestions: s.suggestions.filter((m) => !gone.has(m.aId) && !gone.has(m.bId)),
    items: (items) => personByFile(clusters, items),
    status: merged.name
      ? `已合并为同一个人「${merged.name}」，共 ${merged.fileIdxs.length} 张照片`
      : `已合并为同一个人，共 ${merged.fileIdxs.length} 张照片`,
  };
}

/** "不是": the pair is not offered again, here or for faces close to these. */
export function dismissMerge(s: FaceSnapshot, aId: string, bId: string): FaceChange {
  const a = find(s, aId);
  const b = find(s, bId);
  if (a && b) {
    void appendToStore(MERGE_DISMISSED_KEY, [mergePairKey(clusterFingerprint(a), clusterFingerprint(b))]);
    const da = bestDescriptor(a);
    const db = bestDescriptor(b);
    if (da && db) void appendToStore(MERGE_DISMISSED_V2_KEY, [{ a: da, b: db } satisfies DismissedMergePair]);
  }
  return { suggestions: s.suggestions.filter((m) => !(m.aId === aId && m.bId === bId)) };
}

/** The cover a cluster keeps: its own unless it showed a face that left, then its best remaining face's. */
function coverAfter(c: FaceCluster, kept: readonly ClusterFaceRef[]): string {
  if (!kept.length) return '';
  if (!c.cover || kept.some((f) => f.thumb === c.cover)) return c.cover;
  let best: ClusterFaceRef | undefined;
  for (const f of kept) if (f.thumb && (!best || f.quality > best.quality)) best = f;
  return best?.thumb ?? '';
}

function splitFaces(c: FaceCluster, positions: readonly number[]) {
  const picked = new Set(positions);
  const moved = c.faces.filter((_, i) => picked.has(i));
  const kept = c.faces.filter((_, i) => !picked.has(i));
  const reduced = { ...withFaces(c, kept), cover: coverAfter(c, kept) };
  return { moved, reduced };
}

// Descriptors come back from storage as the same doubles; a little slack
// covers a copy that went through single precision.
const sameVector = (a: readonly number[], b: readonly number[]) => a.length === b.length && a.every((x, i) => Math.abs(x - b[i]) <= 1e-6);

/**
 * The person of that name without the descriptors of these faces: what was
 * learned from other photos stays. A cover that showed one of them goes to
 * `cover` (or away when there is none).
 */
export function forgetFaces(people: readonly Person[], name: string, faces: readonly ClusterFaceRef[], cover: string): Person[] {
  const at = people.findIndex((p) => p.name === name);
  if (at < 0) return [...people];
  const p = people[at];
  const gone = faces.map((f) => f.descriptor);
  const next: Person = { ...p, vectors: p.vectors.filter((v) => !gone.some((g) => sameVector(v, g))), updatedAt: Date.now() };
  if (p.cover && faces.some((f) => f.thumb === p.cover)) {
    // A cluster's cover is a face thumbnail of the shell's pixels.
    if (cover) {
      next.cover = cover;
      next.coverMade = true;
    } else {
      delete next.cover;
      delete next.coverMade;
    }
  }
  return people.map((q, i) => (i === at ? next : q));
}

/** Takes the ticked faces out of the cluster and out of the person's stored faces. */
export function removeReviewFaces(s: FaceSnapshot, id: string, positions: readonly number[]): FaceChange {
  const c = find(s, id);
  if (!c || !positions.length) return {};
  const { moved, reduced } = splitFaces(c, positions);
  const clusters = replace(s, id, reduced);
  return {
    clusters,
    ...(c.name ? { people: forgetFaces(s.people, c.name, moved, reduced.cover) } : {}),
    items: (items) => personByFile(clusters, items),
    status: `已从「${c.name || UNNAMED}」移出 ${positions.length} 张脸，人物库特征已同步更新`,
  };
}

/** Hands the ticked faces to another cluster, or to a new person of that name. */
export function transferReviewFaces(s: FaceSnapshot, id: string, positions: readonly number[], typed: string, targetId?: string): FaceChange {
  const c = find(s, id);
  if (!c || !positions.length) return {};
  const name = (typed ?? '').trim();
  const target = targetId != null ? find(s, targetId) : undefined;
  if (targetId != null ? !target || target.id === id : !name) return {};
  const { moved, reduced } = splitFaces(c, positions);
  if (!moved.length) return {};
  let people = c.name ? forgetFaces(s.people, c.name, moved, reduced.cover) : [...s.people];
  const movedVectors = moved.map((f) => f.descriptor);
  const firstThumb = moved[0].thumb || '';
  let clusters = replace(s, id, reduced);
  if (target) {
    const grown = { ...withFaces(target, [...target.faces, ...moved]), cover: target.cover || firstThumb };
    clusters = clusters.map((k) => (k.id === target.id ? grown : k));
    if (target.name) people = rememberPerson(people, target.name, movedVectors, firstThumb);
  } else {
    clusters = [
      ...clusters,
      withFaces({ id: `c_new_${Date.now()}`, name, score: 0, cover: firstThumb, fileIdxs: [], mainFileIdxs: [], vectors: [], faces: [] }, moved),
    ];
    people = rememberPerson(people, name, movedVectors, firstThumb);
  }
  return {
    clusters,
    people,
    items: (items) => personByFile(clusters, items),
    status: target ? `已把 ${positions.length} 张脸并入「${name || target.name}」` : `已把 ${positions.length} 张脸新建为「${name}」并记进人物库`,
  };
}
