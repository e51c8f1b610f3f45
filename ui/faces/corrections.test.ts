// The correction stores in IndexedDB: carried over once from web storage,
// kept when web storage is full, a failed write told to the user, and a scan
// that starts at once still applies them. Each test is a fresh page: the
// modules are loaded anew over the same database.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { memoryLocalStorage } from '../../tests/ui-support/storage';
import { FakeIndexedDb } from '../../tests/ui-support/indexedDb';
import { axis } from '../../tests/ui-support/faces';
import type { FaceModule, ScanContext } from './scan';
import type { FaceCluster } from './types';

const store = memoryLocalStorage();
let idb: FakeIndexedDb;

beforeEach(() => {
  idb = new FakeIndexedDb();
  vi.stubGlobal('indexedDB', idb);
});

/** The page's modules, loaded afresh (a new start of the window). */
async function page() {
  vi.resetModules();
  const C = await import('./corrections');
  const S = await import('./scan');
  return { C, S };
}

const DB = 'sorvio-corrections-v1';
const record = (key: string) => idb.record(DB, 'corrections', key);

const legacy = {
  sv_face_dismissed: ['+0.10-0.20', '+0.30+0.40'],
  sv_suspect_dismissed: ['+0.10-0.20:小明'],
  sv_suspect_rejected_v2: [{ name: '小明', d: [1, 0] }],
  sv_merge_dismissed: ['a|b', 'a|b'],
  sv_merge_dismissed_v2: [{ a: [1], b: [2] }],
};
const seedLegacy = () => {
  for (const [k, v] of Object.entries(legacy)) store.setItem(k, JSON.stringify(v));
};

describe('carried over from web storage', () => {
  it('once: every list moves into the database, the old keys go, and what web storage holds later is not taken again', async () => {
    seedLegacy();
    const { C } = await page();
    await C.loadCorrections();
    expect([...C.loadDismissedFaces()]).toEqual(legacy.sv_face_dismissed);
    expect([...C.loadDismissedSuspectKeys()]).toEqual(legacy.sv_suspect_dismissed);
    expect(C.loadRejectedSuspects()).toEqual(legacy.sv_suspect_rejected_v2);
    expect([...C.loadDismissedMergeKeys()]).toEqual(['a|b']);
    expect(C.loadDismissedMergePairs()).toEqual(legacy.sv_merge_dismissed_v2);
    for (const [k, v] of Object.entries(legacy)) {
      expect(record(k)).toEqual(v);
      expect(store.getItem(k)).toBeNull();
    }
    // An older version run in between wrote web storage again.
    store.setItem('sv_face_dismissed', '["+9.99+9.99"]');
    const again = await page();
    await again.C.loadCorrections();
    expect([...again.C.loadDismissedFaces()]).toEqual(legacy.sv_face_dismissed);
    expect(store.getItem('sv_face_dismissed')).toBe('["+9.99+9.99"]');
  });

  it('an opening that fails keeps the old keys, the lists are still read and written there, and a write is told as not saved', async () => {
    seedLegacy();
    idb.failUpgrade = true;
    const { C } = await page();
    const told: string[] = [];
    C.onCorrectionsSaveFailed((m) => told.push(m));
    await C.loadCorrections();
    expect([...C.loadDismissedFaces()]).toEqual(legacy.sv_face_dismissed);
    expect(store.getItem('sv_suspect_rejected_v2')).toBe(JSON.stringify(legacy.sv_suspect_rejected_v2));
    // Web storage may drop it on the disk that made the opening fail: not trusted as saved.
    expect(await C.addToSetStore(C.FACE_DISMISSED_KEY, ['+0.50+0.50'])).toBe(false);
    expect(JSON.parse(store.getItem('sv_face_dismissed')!)).toEqual([...legacy.sv_face_dismissed, '+0.50+0.50']);
    expect(told).toEqual(['人脸的纠正记录没能保存到本机（The upgrade was aborted.）：这次的改动只在窗口开着时有效，下次打开可能会再提示']);
  });

  it('a list that is not JSON or not a list is left where it was and reads as empty', async () => {
    store.setItem('sv_face_dismissed', '{oops');
    store.setItem('sv_merge_dismissed', '{"a":1}');
    const { C } = await page();
    await C.loadCorrections();
    expect(C.loadDismissedFaces().size).toBe(0);
    expect(C.loadDismissedMergeKeys().size).toBe(0);
    expect(record('sv_face_dismissed')).toBeUndefined();
    expect(store.getItem('sv_face_dismissed')).toBe('{oops');
  });
});

describe('kept in the database', () => {
  it('with web storage full, every correction is kept across a restart, within its limit', async () => {
    store.failWrites = true;
    const { C } = await page();
    const told: string[] = [];
    C.onCorrectionsSaveFailed((m) => told.push(m));
    await C.loadCorrections();
    const faces = Array.from({ length: 205 }, (_, i) => `f${i}`);
    expect(await C.addToSetStore(C.FACE_DISMISSED_KEY, faces)).toBe(true);
    expect(await C.addToSetStore(C.SUSPECT_DISMISSED_KEY, ['k:小明'])).toBe(true);
    expect(await C.appendToStore(C.SUSPECT_REJECTED_KEY, Array.from({ length: 61 }, (_, i) => ({ name: `x${i}`, d: [i] })))).toBe(true);
    expect(await C.appendToStore(C.MERGE_DISMISSED_KEY, ['a|b'])).toBe(true);
    expect(await C.appendToStore(C.MERGE_DISMISSED_V2_KEY, [{ a: [1], b: [2] }])).toBe(true);
    expect(told).toEqual([]);

    const { C: next } = await page();
    await next.loadCorrections();
    expect([...next.loadDismissedFaces()]).toEqual(faces.slice(5));
    expect([...next.loadDismissedSuspectKeys()]).toEqual(['k:小明']);
    expect(next.loadRejectedSuspects().map((r) => r.name)).toEqual(Array.from({ length: 60 }, (_, i) => `x${i + 1}`));
    expect([...next.loadDismissedMergeKeys()]).toEqual(['a|b']);
    expect(next.loadDismissedMergePairs()).toEqual([{ a: [1], b: [2] }]);
  });

  it('a write that fails is told in the status line\'s words; the change holds while the window is open', async () => {
    const { C } = await page();
    const told: string[] = [];
    C.onCorrectionsSaveFailed((m) => told.push(m));
    await C.loadCorrections();
    idb.failWrites = true;
    expect(await C.addToSetStore(C.FACE_DISMISSED_KEY, ['+0.10+0.10'])).toBe(false);
    expect(told).toEqual(['人脸的纠正记录没能保存到本机（存储空间不够）：这次的改动只在窗口开着时有效，下次打开可能会再提示']);
    expect([...C.loadDismissedFaces()]).toEqual(['+0.10+0.10']);
    // The next write that works carries it too.
    idb.failWrites = false;
    expect(await C.addToSetStore(C.FACE_DISMISSED_KEY, ['+0.20+0.20'])).toBe(true);
    expect(record('sv_face_dismissed')).toEqual(['+0.10+0.10', '+0.20+0.20']);
  });

  it('a change made before the stores were read goes on top of what they hold', async () => {
    seedLegacy();
    const { C } = await page();
    const done = C.addToSetStore(C.FACE_DISMISSED_KEY, ['+0.30+0.40', '+0.50+0.60']);
    expect(await done).toBe(true);
    expect(record('sv_face_dismissed')).toEqual([...legacy.sv_face_dismissed, '+0.50+0.60']);
  });
});

describe('the scan', () => {
  it('started before the stores were read, still leaves out a face marked as no face', async () => {
    // Two faces in one photo, one of them marked earlier (in web storage, carried over).
    const { C: first } = await page();
    const ghost = axis(4);
    store.setItem('sv_face_dismissed', JSON.stringify([first.faceFingerprint(ghost)]));
    const { S } = await page();
    const st = { clusters: [] as FaceCluster[], groups: [] as number[] };
    const mod: FaceModule = {
      ensureFaceModels: async () => {},
      detectAllFaces: async () => ({
        faces: [
          { descriptor: ghost, thumb: 'g', area: 200, quality: 0.9 },
          { descriptor: axis(0), thumb: 'm', area: 100, quality: 0.9 },
        ],
        faceCount: 2,
      }),
      clusterFaces: (await import('./match')).clusterFaces,
    };
    const ctx: ScanContext = {
      itemsRef: { current: [{ path: '/b/p.jpg', name: 'p.jpg', ext: 'jpg', suggested: '', summary: '', gps: '', status: 'pending' }] },
      faceScanRunningRef: { current: false },
      pendingFaceScanRef: { current: null },
      setFaceScanning: () => {},
      setFaceScanProgress: () => {},
      setFaceClusters: (c) => (st.clusters = c),
      setMergeSuggestions: () => {},
      setFaceCounts: () => {},
      setGroupPhotoIdxs: (g) => (st.groups = g),
      setPeopleLibrary: () => {},
      setItems: () => {},
      setStatusText: () => {},
      loadModule: async () => mod,
      stat: async () => ({ isFile: true, isDirectory: false, isSymlink: false, size: 1, mtime: new Date(1), birthtime: null }),
      nextFrame: async () => {},
    };
    await S.scanFaces(ctx);
    expect(st.clusters.map((c) => c.faces.map((f) => f.thumb))).toEqual([['m']]);
    expect(st.groups).toEqual([]);
  });
});
