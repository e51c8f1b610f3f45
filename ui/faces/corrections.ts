// Fingerprints of faces and groups, and the stores in which the user's
// corrections of earlier scans are remembered (IndexedDB, see listDb.ts).
// The scan only reads them.
import { failureNotices, listDb, notSavedText } from './listDb';
import type { DismissedMergePair, DismissedSuspect, FaceCluster } from './types';

export const FACE_DISMISSED_KEY = 'sv_face_dismissed';
export const SUSPECT_DISMISSED_KEY = 'sv_suspect_dismissed';
export const SUSPECT_REJECTED_KEY = 'sv_suspect_rejected_v2';
export const MERGE_DISMISSED_KEY = 'sv_merge_dismissed';
export const MERGE_DISMISSED_V2_KEY = 'sv_merge_dismissed_v2';
/** Newest entries each store keeps (its writer cuts to these). */
export const CORRECTION_LIMITS = {
  [FACE_DISMISSED_KEY]: 200,
  [SUSPECT_DISMISSED_KEY]: 200,
  [SUSPECT_REJECTED_KEY]: 60,
  [MERGE_DISMISSED_KEY]: 100,
  [MERGE_DISMISSED_V2_KEY]: 100,
} as const;
/** A rejected guess or merge also covers faces at least this similar. */
export const CORRECTION_SIMILARITY = 0.93;

/** The first 8 values, each as a sign and two decimals: "+0.12-0.05…". */
export function faceFingerprint(descriptor: ArrayLike<number>): string {
  let out = '';
  const n = Math.min(8, descriptor.length);
  for (let i = 0; i < n; i++) {
    const v = descriptor[i];
    out += (v >= 0 ? '+' : '-') + Math.abs(v).toFixed(2);
  }
  return out;
}

/** The descriptor of the group's face of highest quality (the first among equals). */
export function bestDescriptor(cluster: Pick<FaceCluster, 'faces'>): number[] | null {
  let best: FaceCluster['faces'][number] | null = null;
  for (const f of cluster.faces ?? []) if (!best || f.quality > best.quality) best = f;
  return best ? best.descriptor : null;
}

export function clusterFingerprint(cluster: Pick<FaceCluster, 'faces' | 'id'>): string {
  const d = bestDescriptor(cluster);
  return d ? faceFingerprint(d) : cluster.id;
}

export function mergePairKey(a: string, b: string): string {
  return a <= b ? `${a}|${b}` : `${b}|${a}`;
}

/** Each store is one record of this database, under its old key. */
export const CORRECTIONS_DB = 'sorvio-corrections-v1';
export const CORRECTIONS_STORE = 'corrections';

export type CorrectionKey = keyof typeof CORRECTION_LIMITS;
const KEYS = Object.keys(CORRECTION_LIMITS) as CorrectionKey[];

const db = listDb({ name: CORRECTIONS_DB, store: CORRECTIONS_STORE, legacyKeys: Object.fromEntries(KEYS.map((k) => [k, k])) });

// What the stores hold, read once per page; from then on this is what counts,
// and every change is written through to the database.
const lists = new Map<CorrectionKey, unknown[]>();
let loading: Promise<void> | null = null;
let loaded = false;

/**
 * Reads the stores, once per page (the window starts it; the scan awaits it
 * before it applies them). Missing, unreadable or not a list reads as empty.
 */
export function loadCorrections(): Promise<void> {
  if (!loading) {
    loading = Promise.all(KEYS.map((k) => db.read(k))).then((values) => {
      KEYS.forEach((k, i) => lists.set(k, Array.isArray(values[i]) ? values[i] : []));
      loaded = true;
    });
  }
  return loading;
}

/** Forgets what was read and reads the stores again (a test's fresh start). */
export function reloadCorrections(): Promise<void> {
  loading = null;
  loaded = false;
  lists.clear();
  return loadCorrections();
}

/** A store's list as loaded; empty before the load is done. */
export function readList(key: CorrectionKey): unknown[] {
  return lists.get(key) ?? [];
}

export function correctionsSaveFailedText(e: unknown): string {
  return notSavedText('人脸的纠正记录', e, '，下次打开可能会再提示');
}

const notices = failureNotices();

/** Calls `listener` with the message whenever a correction could not be saved; returns the unsubscribe. */
export const onCorrectionsSaveFailed = notices.on;

/**
 * Changes a store: the newest entries up to its limit stay, in memory at once
 * (once loaded) and then in the database. A failed write is told through
 * onCorrectionsSaveFailed; the change still holds while the window is open.
 * Resolves when the write is done, false when it failed.
 */
export function updateCorrections(key: CorrectionKey, change: (list: unknown[]) => unknown[]): Promise<boolean> {
  const apply = () => {
    const next = change(readList(key)).slice(-CORRECTION_LIMITS[key]);
    lists.set(key, next);
    return db.write(key, next).then(
      () => true,
      (e: unknown) => {
        notices.tell(correctionsSaveFailedText(e));
        return false;
      },
    );
  };
  // A change made before the stores were read goes on top of what they hold.
  return loaded ? apply() : loadCorrections().then(apply);
}

/** Adds members to a set-like store: present ones keep their place, new ones go last. */
export function addToSetStore(key: typeof FACE_DISMISSED_KEY | typeof SUSPECT_DISMISSED_KEY, members: Iterable<string>): Promise<boolean> {
  const added = [...members];
  return updateCorrections(key, (list) => {
    const set = new Set(list.filter((v): v is string => typeof v === 'string'));
    for (const m of added) set.add(m);
    return [...set];
  });
}

/** Appends rows to a list store, keeping its newest entries. */
export function appendToStore(key: typeof SUSPECT_REJECTED_KEY | typeof MERGE_DISMISSED_KEY | typeof MERGE_DISMISSED_V2_KEY, rows: unknown[]): Promise<boolean> {
  return updateCorrections(key, (list) => [...list, ...rows]);
}

const textSet = (key: CorrectionKey) => new Set(readList(key).filter((v): v is string => typeof v === 'string'));

export const loadDismissedFaces = () => textSet(FACE_DISMISSED_KEY);
export const loadDismissedSuspectKeys = () => textSet(SUSPECT_DISMISSED_KEY);
export const loadDismissedMergeKeys = () => textSet(MERGE_DISMISSED_KEY);

export function loadRejectedSuspects(): DismissedSuspect[] {
  return readList(SUSPECT_REJECTED_KEY).filter(
    (r): r is DismissedSuspect =>
      !!r && typeof r === 'object' && typeof (r as DismissedSuspect).name === 'string' && Array.isArray((r as DismissedSuspect).d),
  );
}

export function loadDismissedMergePairs(): DismissedMergePair[] {
  return readList(MERGE_DISMISSED_V2_KEY).filter(
    (r): r is DismissedMergePair =>
      !!r && typeof r === 'object' && Array.isArray((r as DismissedMergePair).a) && Array.isArray((r as DismissedMergePair).b),
  );
}
