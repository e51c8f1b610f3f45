import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FileItem } from '../batch/types';
import type { FaceScanResult } from './cache';
import {
  FACE_DISMISSED_KEY,
  MERGE_DISMISSED_KEY,
  MERGE_DISMISSED_V2_KEY,
  SUSPECT_DISMISSED_KEY,
  SUSPECT_REJECTED_KEY,
  clusterFingerprint,
  faceFingerprint,
  mergePairKey,
  reloadCorrections,
} from './corrections';
import { memoryLocalStorage } from '../../tests/ui-support/storage';
import { atCosine, axis } from '../../tests/ui-support/faces';
import { clusterFaces } from './match';
import { moveFile, setRenameFs } from '../batch/rename';
import { announceMove } from '../common/moves';
import { PEOPLE_KEY, loadPeople } from './people';
import { MSG_LOADING_MODELS, MSG_NO_FACE_PHOTOS, assignPerson, buildMergeSuggestions, personByFile, scanFaces, type FaceModule, type ScanContext, type ScanRow } from './scan';
import type { FaceCluster, FaceCounts, MergeSuggestion, Person } from './types';

const store = memoryLocalStorage();
// Each test starts from the stores as its web storage holds them (jsdom has no IndexedDB).
beforeEach(() => reloadCorrections());
/** Seeds the correction stores with texts, as an earlier run left them. */
const seed = async (texts: Record<string, string>) => {
  for (const [key, text] of Object.entries(texts)) store.setItem(key, text);
  await reloadCorrections();
};

const item = (path: string, extra: Partial<FileItem> = {}): FileItem => ({
  path,
  name: path.split('/').pop()!,
  ext: path.split('.').pop()!,
  suggested: '',
  summary: '',
  gps: '',
  status: 'pending',
  ...extra,
});

interface Face {
  d: number[];
  area?: number;
  quality?: number;
}

type Photo = Face[] | 'unreadable' | { cached: Face[] };

function result(faces: Face[], cached = false): FaceScanResult | null {
  if (!faces.length) return null;
  const out: FaceScanResult = {
    faces: faces.map((f, i) => ({ descriptor: f.d, thumb: `thumb-${i}`, area: f.area ?? 100, quality: f.quality ?? 0.9 })),
    faceCount: faces.length,
  };
  if (cached) out.cached = true;
  return out;
}

/** A window around a batch, with a face module whose photos are given by path. */
function setup(paths: string[], photos: Record<string, Photo>, extra: Partial<ScanContext> = {}, module: Partial<FaceModule> = {}) {
  const s = {
    items: paths.map((p) => item(p)),
    clusters: [] as FaceCluster[],
    clusterWrites: 0,
    suggestions: [] as MergeSuggestion[],
    counts: null as FaceCounts | null,
    groups: null as number[] | null,
    scanning: [] as boolean[],
    progress: [] as string[],
    status: [] as string[],
    people: null as Person[] | null,
    itemWrites: 0,
    later: [] as { fn: () => void; ms: number }[],
    rescans: [] as ScanRow[][],
    stamps: [] as unknown[],
  };
  const itemsRef = { current: s.items };
  const mod: FaceModule = {
    ensureFaceModels: async () => {},
    detectAllFaces: async (path, stamp) => {
      s.stamps.push(stamp);
      const photo = photos[path] ?? [];
      if (photo === 'unreadable') throw new Error('图片解码失败');
      if (!Array.isArray(photo)) return result(photo.cached, true);
      return result(photo);
    },
    clusterFaces,
    ...module,
  };
  const ctx: ScanContext = {
    itemsRef,
    faceScanRunningRef: { current: false },
    pendingFaceScanRef: { current: null },
    setFaceScanning: (on) => s.scanning.push(on),
    setFaceScanProgress: (p) => s.progress.push(`${p.done}/${p.total}`),
    setFaceClusters: (c) => {
      s.clusters = c;
      s.clusterWrites++;
    },
    setMergeSuggestions: (m) => (s.suggestions = m),
    setFaceCounts: (c) => (s.counts = c),
    setGroupPhotoIdxs: (g) => (s.groups = g),
    setPeopleLibrary: (p) => (s.people = p),
    setItems: (update) => {
      s.items = update(s.items);
      itemsRef.current = s.items;
      s.itemWrites++;
    },
    setStatusText: (t) => s.status.push(t),
    loadModule: async () => mod,
    stat: async () => ({ isFile: true, isDirectory: false, isSymlink: false, size: 1234, mtime: new Date(1700000000000), birthtime: null }),
    nextFrame: async () => {},
    later: (fn, ms) => s.later.push({ fn, ms }),
    rescan: (rows) => s.rescans.push(rows),
    ...extra,
  };
  const rows = (...idxs: number[]) => idxs.map((idx) => ({ item: itemsRef.current[idx], idx }));
  return { s, ctx, rows, itemsRef };
}

const savePeople = (people: Person[]) => store.setItem(PEOPLE_KEY, JSON.stringify(people));
const person = (name: string, ...vectors: number[][]): Person => ({ id: `p_${name}`, name, vectors, updatedAt: 0 });

describe('faceFingerprint', () => {
  it.each([
    [[0.123, -0.051], '+0.12-0.05'],
    [[-0.004, 0], '-0.00+0.00'],
    [[1, 2, 3, 4, 5, 6, 7, 8, 9], '+1.00+2.00+3.00+4.00+5.00+6.00+7.00+8.00'],
  ])('%j → %s', (d, want) => {
    expect(faceFingerprint(d)).toBe(want);
  });

  it('mergePairKey orders its two texts', () => {
    expect(mergePairKey('b', 'a')).toBe('a|b');
    expect(mergePairKey('a', 'b')).toBe('a|b');
  });
});

describe('a scan of a batch', () => {
  it('finds, groups and names the people of the photos and reports each step', async () => {
    savePeople([person('小红', axis(2))]);
    const { s, ctx } = setup(['/b/group.jpg', '/b/solo.JPG', '/b/note.pdf', '/b/broken.png', '/b/old.heic'], {
      // Three faces; the largest is dismissed as no face, so the best remaining one becomes main.
      '/b/group.jpg': [
        { d: axis(0), area: 300, quality: 0.7 },
        { d: axis(1), area: 200, quality: 0.9 },
        { d: axis(2), area: 100, quality: 0.8 },
      ],
      '/b/solo.JPG': [{ d: axis(2) }],
      '/b/broken.png': 'unreadable',
      '/b/old.heic': { cached: [{ d: axis(3) }] },
    });
    await seed({ [FACE_DISMISSED_KEY]: JSON.stringify([faceFingerprint(axis(0))]) });
    s.items[1] = { ...s.items[1], suggested: '男子海边', aiName: '男子海边' };
    s.items[0] = { ...s.items[0], suggested: '男子合影', aiName: '旧名字', person: '旧' };

    await scanFaces(ctx);

    expect(s.status[0]).toBe('正在加载人脸模型…（识别人脸后，名字会自动带上人名）');
    expect(s.status.slice(1, 5)).toEqual(['正在识别第 1/4 张…', '正在识别第 2/4 张…', '正在识别第 3/4 张…', '正在识别第 4/4 张…']);
    expect(s.progress).toEqual(['0/4', '1/4', '2/4', '3/4', '4/4']);
    expect(s.stamps[0]).toEqual({ size: 1234, mtimeMs: 1700000000000 });
    expect(s.counts).toEqual({ faces: 5, photos: 4 });
    expect(s.groups).toEqual([0]);
    expect(s.people).toEqual(await loadPeople());

    const byFace = (d: number[]) => s.clusters.find((c) => c.faces.some((f) => f.descriptor.join() === d.join()))!;
    expect(s.clusters).toHaveLength(3);
    expect(byFace(axis(0))).toBeUndefined();
    expect(byFace(axis(1)).mainFileIdxs).toEqual([0]);
    const red = byFace(axis(2));
    expect(red).toMatchObject({ name: '小红', fileIdxs: [0, 1], mainFileIdxs: [1] });

    // Only the photo where 小红 is the main face is hers; the group photo keeps its person.
    expect(s.items.map((it) => it.person)).toEqual(['旧', '小红', undefined, undefined, undefined]);
    expect(s.items[1].suggested).toBe('海边');
    expect(s.items[0].suggested).toBe('男子合影');

    expect(s.status.at(-1)).toBe('识别完成：归成 3 个人 · 合影 1 张（1 张走缓存秒出），给人起个名字，照片就都带上了');
    expect(s.scanning).toEqual([true, false]);
    expect(ctx.faceScanRunningRef.current).toBe(false);
  });

  it('an unnamed group very like a named one takes its name, and the library learns its faces', async () => {
    savePeople([person('小明', axis(0))]);
    const { s, ctx } = setup(['/b/1.jpg', '/b/2.jpg'], { '/b/1.jpg': [{ d: axis(0) }], '/b/2.jpg': [{ d: atCosine(0.945) }] });
    await scanFaces(ctx);
    expect(s.clusters).toHaveLength(1);
    expect(s.clusters[0]).toMatchObject({ name: '小明', fileIdxs: [0, 1], mainFileIdxs: [0, 1] });
    expect(s.clusters[0].suspect).toBeUndefined();
    expect(s.items.map((it) => it.person)).toEqual(['小明', '小明']);
    expect((await loadPeople())[0].vectors).toEqual([axis(0), atCosine(0.945)]);
  });

  it.each([
    ['no photo and no request: says so', undefined, [MSG_NO_FACE_PHOTOS]],
    ['automatic start on documents only: says nothing', [0], []],
  ])('%s', async (_, idxs, status) => {
    const { s, ctx, rows } = setup(['/b/a.pdf', '/b/b.mp4'], {});
    await scanFaces(ctx, idxs ? rows(...idxs) : undefined);
    expect(s.status).toEqual(status);
    expect(s.scanning).toEqual([]);
  });

  it('a batch without faces says so, with the photos served from the cache', async () => {
    const { s, ctx } = setup(['/b/a.jpg', '/b/b.jpg'], { '/b/b.jpg': { cached: [] } });
    await scanFaces(ctx);
    expect(s.status.at(-1)).toBe('这批照片里没识别到人脸');
    expect(s.counts).toEqual({ faces: 0, photos: 2 });
  });

  it('rows that no longer sit at their index in the batch are skipped', async () => {
    const { s, ctx } = setup(['/b/a.jpg', '/b/b.jpg'], { '/b/a.jpg': [{ d: axis(0) }], '/b/b.jpg': [{ d: axis(1) }] });
    await scanFaces(ctx, [
      { item: item('/elsewhere/a.jpg'), idx: 0 },
      { item: s.items[1], idx: 1 },
    ]);
    expect(s.counts).toEqual({ faces: 1, photos: 1 });
  });
});

describe('one scan at a time', () => {
  it('remembers only the newest request and runs it 100 ms after the scan, for its files still in the batch', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { s, ctx, rows, itemsRef } = setup(['/b/1.jpg', '/b/2.jpg', '/b/3.jpg', '/b/4.jpg'], {}, {}, { ensureFaceModels: () => gate });
    const first = scanFaces(ctx, rows(0));
    expect(ctx.faceScanRunningRef.current).toBe(true);
    await scanFaces(ctx, rows(1));
    await scanFaces(ctx, rows(2, 3));
    expect(ctx.pendingFaceScanRef.current).toEqual(['/b/3.jpg', '/b/4.jpg']);
    // The batch changes meanwhile: 4.jpg leaves, 3.jpg moves to another index.
    itemsRef.current = [itemsRef.current[0], itemsRef.current[2], item('/b/new.txt')];
    release();
    await first;
    expect(s.later.map((l) => l.ms)).toEqual([100]);
    expect(s.rescans).toEqual([]);
    s.later[0].fn();
    expect(s.rescans).toEqual([[{ item: itemsRef.current[1], idx: 1 }]]);
    expect(ctx.pendingFaceScanRef.current).toBeNull();
  });

  it('a request without rows during a scan queues every file of the newest batch', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { ctx, rows } = setup(['/b/1.jpg', 'C:\\b\\2.JPG'], {}, {}, { ensureFaceModels: () => gate });
    const first = scanFaces(ctx, rows(0));
    await scanFaces(ctx);
    expect(ctx.pendingFaceScanRef.current).toEqual(['/b/1.jpg', 'C:\\b\\2.JPG']);
    release();
    await first;
  });

  it('a batch replaced mid-scan gets nothing of the old scan, and its own queued scan still runs', async () => {
    let batch = 1;
    const { s, ctx, rows, itemsRef } = setup(
      ['/old/1.jpg', '/old/2.jpg', '/old/3.jpg'],
      { '/old/1.jpg': [{ d: axis(0) }], '/old/2.jpg': [{ d: axis(1) }] },
      { batchToken: () => batch },
      {
        detectAllFaces: async (path) => {
          if (path === '/old/2.jpg') {
            // Folders are loaded while this photo is analysed, and their scan is requested.
            batch++;
            itemsRef.current = [item('/new/a.jpg'), item('/new/b.jpg')];
            void scanFaces(ctx, [{ item: itemsRef.current[0], idx: 0 }]);
          }
          return result([{ d: axis(0) }]);
        },
      },
    );
    savePeople([person('小明', axis(0))]);
    await scanFaces(ctx, rows(0, 1, 2));
    expect(s.clusterWrites).toBe(1); // only the emptying at the start
    expect(s.clusters).toEqual([]);
    expect(s.itemWrites).toBe(0);
    expect(s.counts).toBeNull();
    expect(s.status.at(-1)).toBe('正在识别第 2/3 张…');
    expect(s.progress).toEqual(['0/3', '1/3']);
    expect(ctx.faceScanRunningRef.current).toBe(false);
    expect(s.scanning).toEqual([true, false]);
    s.later[0].fn();
    expect(s.rescans).toEqual([[{ item: itemsRef.current[0], idx: 0 }]]);
  });

  it('a failure after the photo loop ends the scan with a clear status and no running flag', async () => {
    const { s, ctx } = setup(['/b/1.jpg'], { '/b/1.jpg': [{ d: axis(0) }] }, {}, {
      clusterFaces: () => {
        throw new Error('内存不足');
      },
    });
    await scanFaces(ctx);
    expect(s.status.at(-1)).toBe('人脸识别失败：内存不足');
    expect(ctx.faceScanRunningRef.current).toBe(false);
    expect(s.scanning).toEqual([true, false]);
  });

  it.each([
    ['a failure of the networks keeps its own wording', () => Promise.reject(new Error('人脸模型加载失败：找不到 /models/')), '人脸模型加载失败：找不到 /models/'],
    ['any other failure gets the prefix once', () => Promise.reject('网络断开'), '人脸模型加载失败：网络断开'],
  ])('model loading: %s', async (_, ensureFaceModels, message) => {
    const detectAllFaces = vi.fn();
    const { s, ctx } = setup(['/b/1.jpg'], {}, {}, { ensureFaceModels, detectAllFaces });
    await scanFaces(ctx);
    expect(s.status.at(-1)).toBe(message);
    expect(detectAllFaces).not.toHaveBeenCalled();
    expect(ctx.faceScanRunningRef.current).toBe(false);
    expect(s.scanning).toEqual([true, false]);
  });
});

describe('files moved while the scan runs', () => {
  const A = [{ d: axis(0) }];
  it.each([
    ['a file not yet read', '/b/c.jpg'],
    ['the file being read', '/b/b.jpg'],
  ])('%s moved by the rename engine: the scan stops and reports nothing', async (_, movedPath) => {
    const { s, ctx } = setup(['/b/a.jpg', '/b/b.jpg', '/b/c.jpg'], {}, {}, {
      detectAllFaces: async (path) => {
        // Undo moves the batch's files back while the second photo is read.
        if (path === '/b/b.jpg') {
          setRenameFs({ rename: async () => ({ dev: '1', ino: '2', size: 1, mtime: '0' }) });
          try {
            await moveFile(movedPath, '/b/old.jpg');
          } finally {
            setRenameFs(null);
          }
          throw new Error('图片解码失败');
        }
        return result(A);
      },
    });
    await scanFaces(ctx);
    expect(s.status).toEqual([MSG_LOADING_MODELS, '正在识别第 1/3 张…', '正在识别第 2/3 张…']);
    expect(s.clusterWrites).toBe(1);
    expect(s.clusters).toEqual([]);
    expect(s.counts).toBeNull();
    expect(s.scanning).toEqual([true, false]);
    expect(ctx.faceScanRunningRef.current).toBe(false);
  });

  it('a file outside the scan moving changes nothing', async () => {
    const { s, ctx } = setup(['/b/a.jpg', '/b/b.jpg'], { '/b/a.jpg': A, '/b/b.jpg': A });
    const detect = ctx.loadModule!;
    ctx.loadModule = async () => {
      const m = await detect();
      return {
        ...m,
        detectAllFaces: async (path, stamp) => {
          announceMove('/b/other.jpg');
          return m.detectAllFaces(path, stamp);
        },
      };
    };
    await scanFaces(ctx);
    expect(s.status.at(-1)).toBe('识别完成：归成 1 个人，给人起个名字，照片就都带上了');
  });

  it('the last scan\'s group photos are gone while a new scan runs', async () => {
    const { s, ctx } = setup(['/b/a.jpg'], { '/b/a.jpg': A });
    s.groups = [0];
    const seen: (number[] | null)[] = [];
    ctx.setFaceScanProgress = () => seen.push(s.groups);
    await scanFaces(ctx);
    expect(seen[0]).toEqual([]);
  });
});

describe('corrections of earlier scans', () => {
  // 小明's stored face is 0.9 alike to the face in the photo: a guess, not a match.
  const guessed = () => {
    savePeople([person('小明', atCosine(0.9, 1))]);
    return setup(['/b/1.jpg'], { '/b/1.jpg': [{ d: axis(1) }] });
  };

  it('a guess stands without corrections', async () => {
    const { s, ctx } = guessed();
    await scanFaces(ctx);
    expect(s.clusters[0].suspect).toEqual({ name: '小明', score: 0.9 });
  });

  it('a guess turned down for this group is not offered again', async () => {
    await seed({ [SUSPECT_DISMISSED_KEY]: JSON.stringify([`${faceFingerprint(axis(1))}:小明`]) });
    const { s, ctx } = guessed();
    await scanFaces(ctx);
    expect(s.clusters[0].suspect).toBeUndefined();
  });

  it.each([
    [0.93, undefined],
    [0.929, { name: '小明', score: 0.9 }],
  ])('a guess turned down for a face %f alike to this one', async (c, suspect) => {
    await seed({ [SUSPECT_REJECTED_KEY]: JSON.stringify([{ name: '小红', d: axis(1) }, { name: '小明', d: atCosine(c, 1) }, { name: '小明' }]) });
    const { s, ctx } = guessed();
    await scanFaces(ctx);
    expect(s.clusters[0].suspect).toEqual(suspect);
  });

  it.each([
    ['not JSON', '{'],
    ['not a list', '{"a":1}'],
  ])('a store holding %s reads as empty', async (_, text) => {
    await seed(Object.fromEntries([FACE_DISMISSED_KEY, SUSPECT_DISMISSED_KEY, SUSPECT_REJECTED_KEY, MERGE_DISMISSED_KEY, MERGE_DISMISSED_V2_KEY].map((key) => [key, text])));
    const { s, ctx } = guessed();
    await scanFaces(ctx);
    expect(s.clusters[0].suspect?.name).toBe('小明');
  });
});

describe('merge suggestions', () => {
  // Eight pairs of one-face clusters, each pair in its own plane of 16 dimensions.
  const clusters = (): FaceCluster[] =>
    [0.99, 0.98, 0.97, 0.96, 0.95, 0.94, 0.93, 0.925].flatMap((c, k) => {
      const a = new Array(16).fill(0);
      const b = new Array(16).fill(0);
      a[2 * k] = 1;
      b[2 * k] = c;
      b[2 * k + 1] = Math.sqrt(1 - c * c);
      return [a, b].map((d, j) => ({
        id: `c_${2 * k + j}`,
        name: '',
        score: 0,
        cover: '',
        fileIdxs: [2 * k + j],
        mainFileIdxs: [2 * k + j],
        vectors: [d],
        faces: [{ idx: 2 * k + j, thumb: '', main: true, quality: 0.9, descriptor: d }],
      }));
    });

  it('offers every qualifying pair, best first', () => {
    const got = buildMergeSuggestions(clusters());
    expect(got.map((m) => [m.aId, m.bId])).toEqual([0, 1, 2, 3, 4, 5, 6, 7].map((k) => [`c_${2 * k}`, `c_${2 * k + 1}`]));
    expect(got[0].score).toBeCloseTo(0.99, 9);
  });

  it('of eight pairs, two turned down earlier leave six', async () => {
    const list = clusters();
    await seed({
      [MERGE_DISMISSED_KEY]: JSON.stringify([mergePairKey(clusterFingerprint(list[1]), clusterFingerprint(list[0]))]),
      // Turned down for faces alike to these two, crosswise.
      [MERGE_DISMISSED_V2_KEY]: JSON.stringify([{ a: list[7].faces[0].descriptor, b: list[6].faces[0].descriptor }, { a: 'bad' }]),
    });
    const got = buildMergeSuggestions(list);
    expect(got.map((m) => m.aId)).toEqual(['c_2', 'c_4', 'c_8', 'c_10', 'c_12', 'c_14']);
  });
});

describe('writing persons into files', () => {
  const items = () => [
    item('/b/1.jpg', { suggested: '男子海边', aiName: '男子海边' }),
    item('/b/2.jpg', { suggested: '我改的男子', aiName: '男子海边' }),
    item('/b/3.jpg', { suggested: '男子', aiName: '男子' }),
    item('/b/4.jpg', { person: '旧' }),
  ];

  it('assignPerson cleans untouched AI names only, never to empty', () => {
    const got = assignPerson(items(), [0, 1, 2], '小明');
    expect(got.map((it) => [it.person, it.suggested])).toEqual([
      ['小明', '海边'],
      ['小明', '我改的男子'],
      ['小明', '男子'],
      ['旧', ''],
    ]);
    const cleared = assignPerson(got, [0], '');
    expect([cleared[0].person, cleared[0].suggested]).toEqual(['', '海边']);
  });

  it('personByFile prefers clusters where the file is a main file', () => {
    const c = (name: string, fileIdxs: number[], mainFileIdxs: number[]) =>
      ({ id: name, name, score: 1, cover: '', fileIdxs, mainFileIdxs, vectors: [], faces: [] }) as FaceCluster;
    const got = personByFile([c('', [0], [0]), c('小红', [0, 1], [1]), c('小明', [0, 2], [0]), c('小刚', [2], [])], items());
    expect(got.map((it) => it.person)).toEqual(['小明', '小红', '小明', '']);
    expect(got[0].suggested).toBe('男子海边');
  });
});
