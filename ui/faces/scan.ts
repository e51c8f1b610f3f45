// The face scan of a batch: finds the faces of its photos, groups them into
// people, names the groups it recognises and writes the person into each
// file. The face networks load with the first scan, as a separate chunk.
import type { FileItem } from '../batch/types';
import { FACE_IMAGE_PATTERN, normPath } from '../batch/walk';
import { dropGenericPersonWords } from '../naming/compose';
import { stat as shellStat, type FileInfo } from '../shell/fs';
import {
  CORRECTION_SIMILARITY,
  bestDescriptor,
  clusterFingerprint,
  faceFingerprint,
  loadDismissedFaces,
  loadDismissedMergeKeys,
  loadDismissedMergePairs,
  loadCorrections,
  loadDismissedSuspectKeys,
  loadRejectedSuspects,
  mergePairKey,
} from './corrections';
import { loadPeople, rememberPerson, savePeople } from './people';
import { AUTO_NAME_FLOOR, autoNameClusters, cosine, mergeKnownSameName, suggestMerges } from './similarity';
import type { ClusterFace, FaceCluster, FaceCounts, FaceScanProgress, FileStamp, MergeSuggestion, Person } from './types';
import type { FaceScanResult } from './cache';
import { errorText } from '../common/errors';
import { watchMoves } from '../common/moves';
import { nextFrame } from '../common/frames';

export { FACE_IMAGE_PATTERN };

export const MSG_NO_FACE_PHOTOS = '这批文件里没有能识别人脸的照片';
export const MSG_LOADING_MODELS = '正在加载人脸模型…（识别人脸后，名字会自动带上人名）';
export const MODEL_FAILURE_PREFIX = '人脸模型加载失败：';
/** A scan asked for while one runs starts this long after it ends. */
export const PENDING_SCAN_DELAY_MS = 100;

/** A file of the batch with its index. */
export interface ScanRow {
  item: FileItem;
  idx: number;
}

/** What the scan needs of the face module (loaded on first use). */
export interface FaceModule {
  ensureFaceModels(): Promise<void>;
  detectAllFaces(path: string, stamp?: FileStamp): Promise<FaceScanResult | null>;
  clusterFaces(faces: readonly ClusterFace[], people: readonly Person[]): FaceCluster[];
}

/** The window's state the scan reads and writes. */
export interface ScanContext {
  itemsRef: { current: FileItem[] };
  faceScanRunningRef: { current: boolean };
  pendingFaceScanRef: { current: string[] | null };
  setFaceScanning(on: boolean): void;
  setFaceScanProgress(p: FaceScanProgress): void;
  setFaceClusters(clusters: FaceCluster[]): void;
  setMergeSuggestions(list: MergeSuggestion[]): void;
  setFaceCounts(c: FaceCounts): void;
  setGroupPhotoIdxs(idxs: number[]): void;
  setPeopleLibrary(people: Person[]): void;
  setItems(update: (items: FileItem[]) => FileItem[]): void;
  setStatusText(text: string): void;
  /** Changes whenever the batch is replaced; a scan of an older batch then writes nothing. */
  batchToken?(): unknown;
  /** Starts a scan of these rows (the queued request) through the window's newest handler. */
  rescan?(rows: ScanRow[]): void;
  loadModule?(): Promise<FaceModule>;
  stat?(path: string): Promise<FileInfo>;
  /** Yields until the page has painted. */
  nextFrame?(): Promise<void>;
  later?(fn: () => void, ms: number): void;
}

export const loadFaceModule = (): Promise<FaceModule> => import('./faceModule');

const FRAME_MS = 16;
const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

/**
 * Gives the listed items the person; an untouched proposal (still the AI's
 * name) loses its generic person words, but never becomes empty.
 */
export function assignPerson(items: readonly FileItem[], idxs: Iterable<number>, name: string): FileItem[] {
  const set = new Set(idxs);
  return items.map((it, i) => {
    if (!set.has(i)) return it;
    const next: FileItem = { ...it, person: name };
    if (name && it.suggested && it.suggested === it.aiName) next.suggested = dropGenericPersonWords(it.suggested, name) || it.suggested;
    return next;
  });
}

/** Each file's person from the named clusters: where it is a main file first, else any. */
export function personByFile(clusters: readonly FaceCluster[], items: readonly FileItem[]): FileItem[] {
  const named = clusters.filter((c) => !!c.name);
  const names = new Map<number, string>();
  for (const c of named) for (const i of c.mainFileIdxs ?? []) if (!names.has(i)) names.set(i, c.name);
  for (const c of named) for (const i of c.fileIdxs ?? []) if (!names.has(i)) names.set(i, c.name);
  return items.map((it, i) => ({ ...it, person: names.get(i) ?? '' }));
}

/** Pairs of clusters that may be one person, without the pairs the user turned down. */
export function buildMergeSuggestions(clusters: readonly FaceCluster[]): MergeSuggestion[] {
  const pairs = suggestMerges(clusters.map((c) => ({ items: c.faces.map((f) => ({ idx: f.idx, descriptor: f.descriptor })) })));
  const dismissedKeys = loadDismissedMergeKeys();
  const dismissedPairs = loadDismissedMergePairs();
  const out: MergeSuggestion[] = [];
  for (const p of pairs) {
    const a = clusters[p.a];
    const b = clusters[p.b];
    if (dismissedKeys.has(mergePairKey(clusterFingerprint(a), clusterFingerprint(b)))) continue;
    const da = bestDescriptor(a);
    const db = bestDescriptor(b);
    if (dismissedPairs.length && da && db) {
      const near = (x: number[], y: number[]) => cosine(x, y) >= CORRECTION_SIMILARITY;
      if (dismissedPairs.some((r) => (near(da, r.a) && near(db, r.b)) || (near(da, r.b) && near(db, r.a)))) continue;
    }
    out.push({ aId: a.id, bId: b.id, score: p.score });
  }
  return out;
}

/** The main face of a file: the largest, the first among equals. */
function mainFaceIndex(faces: readonly { area: number }[]): number {
  let best = -1;
  for (let i = 0; i < faces.length; i++) if (best < 0 || faces[i].area > faces[best].area) best = i;
  return best;
}

/** Faces left after the user's "no face" marks; a file whose main face went gets its best remaining one. */
function withoutDismissed(faces: readonly ClusterFace[]): ClusterFace[] {
  const dismissed = loadDismissedFaces();
  const kept = dismissed.size ? faces.filter((f) => !dismissed.has(faceFingerprint(f.descriptor))) : [...faces];
  const byFile = new Map<number, ClusterFace[]>();
  for (const f of kept) {
    const list = byFile.get(f.idx);
    if (list) list.push(f);
    else byFile.set(f.idx, [f]);
  }
  const promoted = new Set<ClusterFace>();
  for (const list of byFile.values()) {
    if (list.some((f) => f.main)) continue;
    let best = list[0];
    for (const f of list) if (f.quality > best.quality) best = f;
    promoted.add(best);
  }
  return kept.map((f) => (promoted.has(f) ? { ...f, main: true } : f));
}

/** Drops suspects the user turned down for this group, or for a face this close to it. */
function filterSuspects(clusters: FaceCluster[]): FaceCluster[] {
  if (!clusters.some((c) => c.suspect)) return clusters;
  const keys = loadDismissedSuspectKeys();
  const rejected = loadRejectedSuspects();
  return clusters.map((c) => {
    if (!c.suspect) return c;
    const name = c.suspect.name;
    let drop = keys.has(`${clusterFingerprint(c)}:${name}`);
    const best = bestDescriptor(c);
    if (!drop && best) drop = rejected.some((r) => r.name === name && cosine(r.d, best) >= CORRECTION_SIMILARITY);
    if (!drop) return c;
    const { suspect: _gone, ...rest } = c;
    return rest;
  });
}

function finalStatus(clusters: number, groups: number, cached: number): string {
  const parts: string[] = [];
  if (clusters > 0) parts.push(`归成 ${clusters} 个人`);
  if (groups > 0) parts.push(`合影 ${groups} 张`);
  const note = cached > 0 ? `（${cached} 张走缓存秒出）` : '';
  if (!parts.length) return `这批照片里没识别到人脸${note}`;
  return `识别完成：${parts.join(' · ')}${note}${clusters > 0 ? '，给人起个名字，照片就都带上了' : ''}`;
}

async function stampOf(ctx: ScanContext, path: string): Promise<FileStamp | undefined> {
  try {
    const info = await (ctx.stat ?? shellStat)(path);
    const mtime = info.mtime ? info.mtime.getTime() : 0;
    return { size: Number(info.size) || 0, mtimeMs: Number.isFinite(mtime) ? mtime : 0 };
  } catch {
    return undefined;
  }
}

/**
 * Scans the given rows, or every photo of the batch when no list is given.
 * One scan at a time: a request during a scan is remembered (the newest
 * wins) and runs shortly after it ends.
 */
export async function scanFaces(ctx: ScanContext, rows?: unknown): Promise<void> {
  const given = Array.isArray(rows);
  if (ctx.faceScanRunningRef.current) {
    ctx.pendingFaceScanRef.current = given ? (rows as ScanRow[]).map((r) => r.item.path) : ctx.itemsRef.current.map((it) => it.path);
    return;
  }
  const batch = ctx.itemsRef.current;
  // Rows asked for before the batch was replaced no longer sit at their index.
  const all: ScanRow[] = given ? (rows as ScanRow[]).filter((r) => batch[r.idx]?.path === r.item.path) : batch.map((item, idx) => ({ item, idx }));
  const targets = all.filter((r) => FACE_IMAGE_PATTERN.test(r.item.path));
  if (!targets.length) {
    if (!given) ctx.setStatusText(MSG_NO_FACE_PHOTOS);
    return;
  }
  const n = targets.length;
  const token = ctx.batchToken?.();
  // Files moved by apply, undo, sorting or person folders cannot be read at
  // the paths this scan holds: it then stops and reports nothing, rather
  // than a result that misses them.
  const wanted = new Set(targets.map((r) => normPath(r.item.path)));
  let moved = false;
  const unwatch = watchMoves((path) => {
    if (wanted.has(normPath(path))) moved = true;
  });
  const replaced = () => moved || (!!ctx.batchToken && ctx.batchToken() !== token);

  ctx.faceScanRunningRef.current = true;
  ctx.setFaceScanning(true);
  // The panel waits for this scan's result: nothing of the last one stays usable meanwhile.
  ctx.setFaceClusters([]);
  ctx.setGroupPhotoIdxs([]);
  ctx.setMergeSuggestions([]);
  ctx.setFaceScanProgress({ done: 0, total: n });
  ctx.setStatusText(MSG_LOADING_MODELS);
  try {
    let mod: FaceModule;
    try {
      mod = await (ctx.loadModule ?? loadFaceModule)();
      await mod.ensureFaceModels();
    } catch (e) {
      const reason = errorText(e);
      ctx.setStatusText(reason.startsWith(MODEL_FAILURE_PREFIX) ? reason : MODEL_FAILURE_PREFIX + reason);
      return;
    }
    if (replaced()) return;

    let people = await loadPeople();
    ctx.setPeopleLibrary(people);
    // The user's corrections are read once per window; this waits for that.
    await loadCorrections();

    const faces: ClusterFace[] = [];
    let cached = 0;
    let lastFrame = -Infinity;
    for (let k = 1; k <= n; k++) {
      const row = targets[k - 1];
      if (replaced()) return;
      ctx.setStatusText(`正在识别第 ${k}/${n} 张…`);
      const stamp = await stampOf(ctx, row.item.path);
      try {
        const result = await mod.detectAllFaces(row.item.path, stamp);
        if (result && result.faces.length) {
          if (result.cached) cached++;
          const main = mainFaceIndex(result.faces);
          result.faces.forEach((f, i) =>
            faces.push({
              idx: row.idx,
              descriptor: Array.from(f.descriptor),
              thumb: f.thumb ?? '',
              area: f.area,
              quality: f.quality,
              main: i === main,
            }),
          );
        }
      } catch {
        // an unreadable photo contributes no faces
      }
      // The batch was replaced meanwhile: these indexes no longer fit it.
      if (replaced()) return;
      ctx.setFaceScanProgress({ done: k, total: n });
      // Let the window paint the progress; photos from the cache take a
      // millisecond or two, so those wait for a frame only once a frame is due.
      if (now() - lastFrame >= FRAME_MS) {
        await (ctx.nextFrame ?? nextFrame)();
        lastFrame = now();
        if (replaced()) return;
      }
    }

    if (replaced()) return;
    try {
      const kept = withoutDismissed(faces);
      const perFile = new Map<number, number>();
      for (const f of kept) perFile.set(f.idx, (perFile.get(f.idx) ?? 0) + 1);
      const groupPhotoIdxs = targets.map((r) => r.idx).filter((i) => (perFile.get(i) ?? 0) >= 2);

      let clusters = mod.clusterFaces(kept, people);
      const matches = autoNameClusters(
        clusters.map((c) => ({ name: c.name, items: c.faces.map((f) => ({ idx: f.idx, descriptor: f.descriptor })) })),
        { lo: AUTO_NAME_FLOOR },
      );
      if (matches.length) {
        for (const m of matches) {
          const { suspect: _gone, ...rest } = clusters[m.index];
          clusters[m.index] = { ...rest, name: m.name, score: m.score };
        }
        for (const m of matches) {
          const c = clusters[m.index];
          people = rememberPerson(
            people,
            m.name,
            c.faces.map((f) => f.descriptor),
            c.cover,
          );
        }
        savePeople(people);
        ctx.setPeopleLibrary(people);
      }
      clusters = filterSuspects(mergeKnownSameName(clusters));

      ctx.setFaceClusters(clusters);
      ctx.setFaceCounts({ faces: faces.length, photos: n });
      ctx.setGroupPhotoIdxs(groupPhotoIdxs);
      ctx.setMergeSuggestions(buildMergeSuggestions(clusters));

      const named = clusters.filter((c) => !!c.name);
      if (named.length) {
        const nameOf = new Map<number, string>();
        for (const c of named) for (const i of c.mainFileIdxs) if (!nameOf.has(i)) nameOf.set(i, c.name);
        const byName = new Map<string, number[]>();
        for (const [idx, name] of nameOf) byName.set(name, [...(byName.get(name) ?? []), idx]);
        ctx.setItems((items) => {
          let next = items;
          for (const [name, idxs] of byName) next = assignPerson(next, idxs, name);
          return next;
        });
      }
      ctx.setStatusText(finalStatus(clusters.length, groupPhotoIdxs.length, cached));
    } catch (e) {
      ctx.setStatusText(`人脸识别失败：${errorText(e)}`);
    }
  } finally {
    unwatch();
    ctx.faceScanRunningRef.current = false;
    ctx.setFaceScanning(false);
    runPending(ctx);
  }
}

/** Starts the request that came in during the scan, for its files still in the batch. */
function runPending(ctx: ScanContext): void {
  const paths = ctx.pendingFaceScanRef.current;
  ctx.pendingFaceScanRef.current = null;
  if (!paths || !paths.length) return;
  const wanted = new Set(paths.map(normPath));
  const rows: ScanRow[] = [];
  ctx.itemsRef.current.forEach((item, idx) => {
    if (wanted.has(normPath(item.path)) && FACE_IMAGE_PATTERN.test(item.path)) rows.push({ item, idx });
  });
  if (!rows.length) return;
  const start = ctx.rescan ?? ((r: ScanRow[]) => void scanFaces(ctx, r));
  (ctx.later ?? setTimeout)(() => start(rows), PENDING_SCAN_DELAY_MS);
}
