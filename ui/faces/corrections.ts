// Fingerprints of faces and groups, and the stores in which the user's
// corrections of earlier scans are remembered. The scan only reads them.
import { webStorage } from '../common/storage';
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

/** A store's list; missing, unreadable or not a list reads as empty. */
export function readList(key: string): unknown[] {
  try {
    const text = webStorage()?.getItem(key);
    if (!text) return [];
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

const textSet = (key: string) => new Set(readList(key).filter((v): v is string => typeof v === 'string'));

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
