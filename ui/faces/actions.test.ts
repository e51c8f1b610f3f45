import { beforeEach, describe, expect, it } from 'vitest';
import type { FileItem } from '../batch/types';
import * as A from './actions';
import {
  FACE_DISMISSED_KEY,
  MERGE_DISMISSED_KEY,
  MERGE_DISMISSED_V2_KEY,
  SUSPECT_DISMISSED_KEY,
  SUSPECT_REJECTED_KEY,
  clusterFingerprint,
  faceFingerprint,
  mergePairKey,
  onCorrectionsSaveFailed,
  reloadCorrections,
} from './corrections';
import { memoryLocalStorage } from '../../tests/ui-support/storage';
import { atCosine, axis } from '../../tests/ui-support/faces';
import { clusterFaces } from './match';
import { scanFaces, type FaceModule, type ScanContext } from './scan';
import type { ClusterFaceRef, FaceCluster, MergeSuggestion, Person } from './types';

const store = memoryLocalStorage();
// Each test starts from the stores as its web storage holds them (jsdom has no IndexedDB).
beforeEach(() => reloadCorrections());
/** Seeds a store, as an earlier run left it. */
const seed = async (key: string, value: unknown) => {
  store.setItem(key, JSON.stringify(value));
  await reloadCorrections();
};

const item = (i: number, extra: Partial<FileItem> = {}): FileItem => ({
  path: `/b/p${i}.jpg`,
  name: `p${i}.jpg`,
  ext: 'jpg',
  suggested: '',
  summary: '',
  gps: '',
  status: 'pending',
  ...extra,
});
const items = (n: number) => Array.from({ length: n }, (_, i) => item(i));

const face = (idx: number, d: number[], extra: Partial<ClusterFaceRef> = {}): ClusterFaceRef => ({
  idx,
  descriptor: d,
  thumb: `t${idx}-${d.join(',')}`,
  main: true,
  quality: 0.9,
  ...extra,
});

function cluster(id: string, name: string, faces: ClusterFaceRef[], extra: Partial<FaceCluster> = {}): FaceCluster {
  return {
    ...A.withFaces({ id, name, score: 0, cover: faces[0]?.thumb ?? '', fileIdxs: [], mainFileIdxs: [], vectors: [], faces: [] }, faces),
    ...extra,
  };
}

const snap = (clusters: FaceCluster[], extra: Partial<A.FaceSnapshot> = {}): A.FaceSnapshot => ({
  clusters,
  people: [],
  suggestions: [],
  groupPhotoIdxs: [],
  ...extra,
});
const person = (name: string, ...vectors: number[][]): Person => ({ id: `p_${name}`, name, vectors, updatedAt: 0 });
/** A store's list once the writes asked for so far are done (a read queues behind them). */
const stored = async (key: string) => {
  await reloadCorrections();
  return JSON.parse(store.getItem(key) ?? 'null');
};
const run = (change: A.FaceChange, batch: FileItem[]) => (change.items ? change.items(batch) : batch);

describe('naming a cluster', () => {
  it('names every file of the cluster, group photos too, joins a cluster of that name and teaches the library', () => {
    const mine = cluster('c_1', '', [face(0, axis(0)), face(1, axis(0)), face(2, axis(0), { main: false })]);
    const other = cluster('c_2', '小明', [face(3, axis(1))]);
    const batch = items(4);
    batch[0] = item(0, { suggested: '男子骑车', aiName: '男子骑车' });
    batch[1] = item(1, { suggested: '我改的男子', aiName: '男子散步' });
    const ch = A.nameCluster(snap([other, mine]), 'c_1', '  小明 ');
    expect(ch.status).toBe('已把 3 张照片标成「小明」，下次再遇到她就自动认出来了');
    expect(ch.clusters!.map((c) => [c.name, c.fileIdxs])).toEqual([['小明', [0, 1, 2, 3]]]);
    expect(ch.people!.map((p) => [p.name, p.vectors.length])).toEqual([['小明', 3]]);
    const out = run(ch, batch);
    expect(out.map((it) => it.person)).toEqual(['小明', '小明', '小明', undefined]);
    // An untouched proposal loses its generic person word; a typed one stays.
    expect(out[0].suggested).toBe('骑车');
    expect(out[1].suggested).toBe('我改的男子');
  });

  it.each([['   '], [''], [undefined]])('a typed name of %j does nothing', (typed) => {
    expect(A.nameCluster(snap([cluster('c_1', '', [face(0, axis(0))])]), 'c_1', typed)).toEqual({});
  });

  it('does nothing for a cluster that is gone', () => {
    expect(A.nameCluster(snap([]), 'c_9', '小明')).toEqual({});
    expect(A.confirmSuspect(snap([]), 'c_9')).toEqual({});
    expect(A.dismissCluster(snap([]), 'c_9')).toEqual({});
    expect(A.removeReviewFaces(snap([]), 'c_9', [0])).toEqual({});
    expect(A.transferReviewFaces(snap([]), 'c_9', [0], '新人')).toEqual({});
  });
});

describe('suspects', () => {
  it('confirming takes the guess with its score and teaches every face of the cluster', () => {
    const c = cluster('c_1', '', [face(0, axis(0)), face(1, axis(0))], { suspect: { name: '小红', score: 0.9 } });
    const ch = A.confirmSuspect(snap([c], { people: [person('小红', axis(1))] }), 'c_1');
    expect(ch.status).toBe('已确认是「小红」，这类照片下次就自动认出来了');
    expect(ch.clusters![0]).toMatchObject({ name: '小红', score: 0.9 });
    expect(ch.clusters![0].suspect).toBeUndefined();
    expect(ch.people![0].vectors).toEqual([axis(1), axis(0), axis(0)]);
    expect(run(ch, items(2)).map((it) => it.person)).toEqual(['小红', '小红']);
    expect(A.confirmSuspect(snap([{ ...c, suspect: undefined }]), 'c_1')).toEqual({});
  });

  it('a rejected guess is not offered again when the same photos are scanned', async () => {
    // The one photo's face is 0.9 similar to 小红: a guess, not a match.
    store.setItem('sv_people_v1', JSON.stringify([person('小红', atCosine(0.9))]));
    const st = { clusters: [] as FaceCluster[], batch: [item(0)] };
    const mod: FaceModule = {
      ensureFaceModels: async () => {},
      detectAllFaces: async () => ({ faces: [{ descriptor: axis(0), thumb: 't', area: 100, quality: 0.9 }], faceCount: 1 }),
      clusterFaces,
    };
    const ctx: ScanContext = {
      itemsRef: { current: st.batch },
      faceScanRunningRef: { current: false },
      pendingFaceScanRef: { current: null },
      setFaceScanning: () => {},
      setFaceScanProgress: () => {},
      setFaceClusters: (c) => (st.clusters = c),
      setMergeSuggestions: () => {},
      setFaceCounts: () => {},
      setGroupPhotoIdxs: () => {},
      setPeopleLibrary: () => {},
      setItems: (u) => (st.batch = u(st.batch)),
      setStatusText: () => {},
      loadModule: async () => mod,
      stat: async () => ({ isFile: true, isDirectory: false, isSymlink: false, size: 1, mtime: new Date(1), birthtime: null }),
      nextFrame: async () => {},
    };
    await scanFaces(ctx);
    expect(st.clusters[0].suspect?.name).toBe('小红');
    const ch = A.rejectSuspect(snap(st.clusters), st.clusters[0].id);
    expect(ch.clusters![0].suspect).toBeUndefined();
    expect(await stored(SUSPECT_DISMISSED_KEY)).toEqual([`${clusterFingerprint(st.clusters[0])}:小红`]);
    expect(await stored(SUSPECT_REJECTED_KEY)).toEqual([{ name: '小红', d: axis(0) }]);
    await scanFaces(ctx);
    expect(st.clusters).toHaveLength(1);
    expect(st.clusters[0].suspect).toBeUndefined();
  });
});

describe('correction stores', () => {
  it('a set keeps the place of a member already there and only its newest 200', async () => {
    await seed(FACE_DISMISSED_KEY, ['a', 'b']);
    A.addToSetStore(FACE_DISMISSED_KEY, ['c', 'a']);
    expect(await stored(FACE_DISMISSED_KEY)).toEqual(['a', 'b', 'c']);
    A.addToSetStore(
      FACE_DISMISSED_KEY,
      Array.from({ length: 200 }, (_, i) => `n${i}`),
    );
    const list = await stored(FACE_DISMISSED_KEY);
    expect(list).toHaveLength(200);
    expect(list[0]).toBe('n0');
  });

  it('lists keep their newest rows, and a store that cannot be written leaves the action working', async () => {
    await seed(
      SUSPECT_REJECTED_KEY,
      Array.from({ length: 60 }, (_, i) => ({ name: `x${i}`, d: [1] })),
    );
    A.appendToStore(SUSPECT_REJECTED_KEY, [{ name: 'new', d: [2] }]);
    const rows = await stored(SUSPECT_REJECTED_KEY);
    expect(rows).toHaveLength(60);
    expect([rows[0].name, rows[59].name]).toEqual(['x1', 'new']);
    store.failWrites = true;
    const told: string[] = [];
    const off = onCorrectionsSaveFailed((m) => told.push(m));
    const c = cluster('c_1', '', [face(0, axis(0))], { suspect: { name: '小红', score: 0.9 } });
    expect(A.rejectSuspect(snap([c]), 'c_1').clusters![0].suspect).toBeUndefined();
    await stored(SUSPECT_REJECTED_KEY);
    off();
    // Both stores the rejection writes tell that they were not saved.
    expect(told).toEqual(Array(2).fill('人脸的纠正记录没能保存到本机（存储空间不够）：这次的改动只在窗口开着时有效，下次打开可能会再提示'));
  });
});

describe('removing a name and "not a face"', () => {
  it('clearing a name keeps the score, the library and the other files', () => {
    const c = cluster('c_1', '小明', [face(0, axis(0)), face(1, axis(0))], { score: 0.97 });
    const batch = items(3).map((it) => ({ ...it, person: '小明' }));
    const ch = A.clearClusterName(snap([c], { people: [person('小明', axis(0))] }), 'c_1');
    expect(ch.clusters![0]).toMatchObject({ name: '', score: 0.97 });
    expect(ch.people).toBeUndefined();
    expect(run(ch, batch).map((it) => it.person)).toEqual(['', '', '小明']);
  });

  it('a dismissed face leaves every cluster; a photo left with one face is no group photo and gets a new main face', async () => {
    // Photo 0 holds a landscape "face" (main, in two clusters by fingerprint) and 小明's face.
    const ghost = axis(4);
    const noFace = cluster('c_0', '', [face(0, ghost), face(2, ghost)]);
    const ming = cluster('c_1', '小明', [face(0, axis(0), { main: false, quality: 0.7 }), face(0, axis(0).map((v) => v * 2), { main: false, quality: 0.8 }), face(1, axis(0))]);
    const copy = cluster('c_2', '', [face(3, ghost), face(4, axis(1))]);
    const batch = items(5).map((it) => ({ ...it, person: 'old' }));
    const ch = A.dismissCluster(snap([noFace, ming, copy], { groupPhotoIdxs: [0, 3] }), 'c_0');
    expect(ch.status).toBe('已删掉这个误检人脸，这张照片以后也不会再被认成有人');
    expect(await stored(FACE_DISMISSED_KEY)).toEqual([faceFingerprint(ghost)]);
    expect(ch.clusters!.map((c) => c.id)).toEqual(['c_1', 'c_2']);
    const m = ch.clusters![0];
    // Of photo 0's two faces here, the better one becomes main.
    expect(m.faces.map((f) => f.main)).toEqual([false, true, true]);
    expect(m.mainFileIdxs).toEqual([0, 1]);
    expect(ch.clusters![1].fileIdxs).toEqual([4]);
    // Photo 0 still has two faces (both 小明's copies); photo 3 has none left.
    expect(ch.groupPhotoIdxs).toEqual([0]);
    expect(run(ch, batch).map((it) => it.person)).toEqual(['小明', 'old', '', 'old', 'old']);
  });

  it('a cluster keeps only its last 8 descriptors', () => {
    const faces = Array.from({ length: 10 }, (_, i) => face(i, atCosine(0.5 + i / 100)));
    const ch = A.dismissCluster(snap([cluster('c_0', '', [face(20, axis(4))]), cluster('c_1', '', faces)]), 'c_0');
    expect(ch.clusters![0].vectors).toEqual(faces.slice(2).map((f) => f.descriptor));
  });
});

describe('merge suggestions', () => {
  const named = cluster('c_a', '小明', [face(0, axis(0))], { score: 0.96 });
  const unnamed = cluster('c_b', '', [face(1, axis(0)), face(2, axis(0))], { score: 0 });
  const third = cluster('c_c', '', [face(3, axis(1))]);
  const suggestions: MergeSuggestion[] = [
    { aId: 'c_b', bId: 'c_a', score: 0.95 },
    { aId: 'c_c', bId: 'c_b', score: 0.93 },
    { aId: 'c_c', bId: 'c_d', score: 0.92 },
  ];

  it('accepting one stores only the unnamed side under the name and drops every other suggestion of either cluster', () => {
    const ch = A.mergeClusters(snap([named, unnamed, third], { suggestions, people: [person('小明', axis(2))] }), 'c_b', 'c_a');
    expect(ch.status).toBe('已合并为同一个人「小明」，共 3 张照片');
    expect(ch.clusters!.map((c) => c.id)).toEqual(['c_b', 'c_c']);
    expect(ch.clusters![0]).toMatchObject({ name: '小明', score: 0.96, fileIdxs: [1, 2, 0], mainFileIdxs: [1, 2, 0] });
    expect(ch.people![0].vectors).toEqual([axis(2), axis(0), axis(0)]);
    expect(ch.suggestions).toEqual([{ aId: 'c_c', bId: 'c_d', score: 0.92 }]);
    expect(run(ch, items(4)).map((it) => it.person)).toEqual(['小明', '小明', '小明', '']);
  });

  it('two names keep the first; without names nothing is learned', () => {
    const red = cluster('c_r', '小红', [face(5, axis(3))]);
    const ch = A.mergeClusters(snap([named, red], { people: [person('小明'), person('小红', axis(3))] }), 'c_r', 'c_a');
    expect(ch.clusters!.map((c) => c.name)).toEqual(['小红']);
    expect(ch.people!.map((p) => [p.name, p.vectors.length])).toEqual([
      ['小明', 0],
      ['小红', 2],
    ]);
    const plain = A.mergeClusters(snap([unnamed, third]), 'c_b', 'c_c');
    expect(plain.people).toBeUndefined();
    expect(plain.status).toBe('已合并为同一个人，共 3 张照片');
  });

  it('rejecting one remembers the pair by fingerprint and by faces, and drops only that suggestion', async () => {
    const ch = A.dismissMerge(snap([named, unnamed, third], { suggestions }), 'c_b', 'c_a');
    expect(ch.suggestions).toEqual(suggestions.slice(1));
    expect(await stored(MERGE_DISMISSED_KEY)).toEqual([mergePairKey(clusterFingerprint(unnamed), clusterFingerprint(named))]);
    expect(await stored(MERGE_DISMISSED_V2_KEY)).toEqual([{ a: axis(0), b: axis(0) }]);
    // A suggestion whose cluster is gone still goes, and nothing is stored for it.
    const gone = A.dismissMerge(snap([third], { suggestions }), 'c_c', 'c_d');
    expect(gone.suggestions).toEqual(suggestions.slice(0, 2));
    expect(await stored(MERGE_DISMISSED_KEY)).toHaveLength(1);
  });
});

describe('face review', () => {
  const ten = Array.from({ length: 10 }, (_, i) => face(i, atCosine(0.5 + i / 100)));

  it('removing faces takes exactly their descriptors out of the person; what was learned elsewhere stays', () => {
    const c = cluster('c_1', '小明', ten);
    // Learned from two earlier photos, then from faces 3, 8 and 9 of this batch.
    const lib = [{ ...person('小明', axis(0), axis(1), ten[3].descriptor, ten[8].descriptor, ten[9].descriptor), cover: ten[0].thumb }];
    const ch = A.removeReviewFaces(snap([c], { people: lib }), 'c_1', [3, 0]);
    expect(ch.status).toBe('已从「小明」移出 2 张脸，人物库特征已同步更新');
    expect(ch.clusters![0].fileIdxs).toEqual([1, 2, 4, 5, 6, 7, 8, 9]);
    expect(ch.people![0].vectors).toEqual([axis(0), axis(1), ten[8].descriptor, ten[9].descriptor]);
    // The card and the person showed face 0: both now show a face that stayed.
    expect(ch.clusters![0].cover).toBe(ten[1].thumb);
    expect(ch.people![0].cover).toBe(ten[1].thumb);
    expect(run(ch, items(10)).map((it) => it.person)).toEqual(['', '小明', '小明', '', '小明', '小明', '小明', '小明', '小明', '小明']);

    const all = A.removeReviewFaces(snap([c], { people: lib }), 'c_1', ten.map((_, i) => i));
    expect(all.clusters![0]).toMatchObject({ faces: [], fileIdxs: [], cover: '' });
    expect(all.people![0].vectors).toEqual([axis(0), axis(1)]);
    expect(all.people![0]).not.toHaveProperty('cover');
  });

  it('a cover that shows a face that stays is kept; the best remaining face replaces one that left', () => {
    const faces = [face(0, axis(0)), face(1, axis(1), { quality: 0.6 }), face(2, axis(2), { quality: 0.8 })];
    const kept = A.removeReviewFaces(snap([cluster('c_1', '', faces, { cover: faces[1].thumb })]), 'c_1', [0]);
    expect(kept.clusters![0].cover).toBe(faces[1].thumb);
    expect(kept).not.toHaveProperty('people');
    const moved = A.removeReviewFaces(snap([cluster('c_1', '', faces)]), 'c_1', [0]);
    expect(moved.clusters![0].cover).toBe(faces[2].thumb);
  });

  it('transferring to a new name another cluster carries adds a second card and merges into that person', () => {
    const c = cluster('c_1', '', ten.slice(0, 4));
    const hong = cluster('c_2', '小红', [face(7, axis(1))]);
    const ch = A.transferReviewFaces(snap([c, hong], { people: [person('小红', axis(1))] }), 'c_1', [1, 2], ' 小红 ');
    expect(ch.status).toBe('已把 2 张脸新建为「小红」并记进人物库');
    const added = ch.clusters![2];
    expect(added.id).toMatch(/^c_new_\d+$/);
    expect(added).toMatchObject({ name: '小红', score: 0, fileIdxs: [1, 2], cover: ten[1].thumb });
    expect(ch.clusters!.filter((k) => k.name === '小红')).toHaveLength(2);
    expect(ch.clusters![0].fileIdxs).toEqual([0, 3]);
    expect(ch.people).toHaveLength(1);
    expect(ch.people![0].vectors).toEqual([axis(1), ten[1].descriptor, ten[2].descriptor]);
    expect(run(ch, items(8)).map((it) => it.person)).toEqual(['', '小红', '小红', '', '', '', '', '小红']);
  });

  it('transferring to another cluster joins its faces and teaches its person; the source person forgets them', () => {
    const ming = cluster('c_1', '小明', ten.slice(0, 3));
    const hong = cluster('c_2', '小红', [face(7, axis(1))], { cover: '' });
    const lib = [person('小明', axis(0), ten[2].descriptor, ten[1].descriptor), person('小红')];
    const ch = A.transferReviewFaces(snap([ming, hong], { people: lib }), 'c_1', [2], '小红', 'c_2');
    expect(ch.status).toBe('已把 1 张脸并入「小红」');
    expect(ch.clusters![1]).toMatchObject({ fileIdxs: [7, 2], cover: ten[2].thumb });
    // 小明 forgets only the face handed over; 小红 learns it.
    expect(ch.people!.map((p) => p.vectors)).toEqual([[axis(0), ten[1].descriptor], [ten[2].descriptor]]);
    // No name and no target, or a target that is gone: nothing.
    expect(A.transferReviewFaces(snap([ming, hong]), 'c_1', [0], '  ')).toEqual({});
    expect(A.transferReviewFaces(snap([ming]), 'c_1', [0], '小红', 'c_2')).toEqual({});
    expect(A.transferReviewFaces(snap([ming]), 'c_1', [], '新人')).toEqual({});
  });
});
