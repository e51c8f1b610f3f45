// Face detection on real photos in the real web view: the sample photos of
// the face network package and photos made from them (detect.page.setup.sh).
const T = window.__sorvioTest;
const D = await T.load('faces/detect');
const C = await T.load('faces/cache');
const F = await T.load('faces');
const FS = await T.load('shell/fs');
const dir = HARNESS_ARG;
const at = (name) => `${dir}/${name}`;

const db = await C.openFaceCache();
const clearCache = () =>
  new Promise((resolve) => {
    const tx = db.transaction('faces', 'readwrite');
    tx.objectStore('faces').clear();
    tx.oncomplete = () => resolve();
  });
await clearCache();
localStorage.clear();

const stampOf = async (path) => {
  const info = await FS.stat(path);
  return { size: info.size, mtimeMs: info.mtime.getTime() };
};
const imageSize = (dataUrl) =>
  new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
    img.onerror = () => resolve(null);
    img.src = dataUrl;
  });
const best = (result, d) => Math.max(...result.faces.map((f) => F.cosine(f.descriptor, d)));

await D.ensureFaceModels();
T.check('the SSD detector is available', D.ssdAvailable());
T.note('backend', D.faceBackend());

const crop = await D.detectAllFaces(at('crop.jpg'));
const found = {};

await T.test('every sample photo: its faces, each with a descriptor, a thumbnail, a size and a quality, best first', async () => {
  const want = { 1: 3, 2: 3, 3: 3, 4: 4, 5: 5, 6: 4 };
  for (let i = 1; i <= 6; i++) {
    const r = await D.detectAllFaces(at(`s${i}.jpg`));
    found[i] = r?.faceCount ?? 0;
    T.check(`sample ${i}: at least ${want[i]} faces`, !!r && r.faceCount >= want[i], JSON.stringify(r?.faceCount));
    if (!r) continue;
    T.eq(`sample ${i}: faceCount is the list's length`, r.faceCount, r.faces.length);
    T.eq(`sample ${i}: not from the cache without a stamp`, r.cached, undefined);
    const qualities = r.faces.map((f) => f.quality);
    T.check(`sample ${i}: best first`, qualities.every((q, k) => k === 0 || qualities[k - 1] >= q), JSON.stringify(qualities));
    for (const f of r.faces) {
      T.check(`sample ${i}: 128 finite floats`, f.descriptor.length === 128 && f.descriptor.every(Number.isFinite));
      T.check(`sample ${i}: quality within 0..1`, f.quality >= 0 && f.quality <= 1, String(f.quality));
      T.check(`sample ${i}: area of a real face`, f.area > 100 * 100 && f.area < 400 * 400, String(f.area));
      T.check(`sample ${i}: JPEG thumbnail`, f.thumb.startsWith('data:image/jpeg'));
    }
    T.eq(`sample ${i}: thumbnail size`, await imageSize(r.faces[0].thumb), [64, 64]);
  }
});

await T.test('a crop of one face: found once, the same person as in the full photo, the same descriptor run after run', async () => {
  T.eq('one face', crop?.faceCount, 1);
  const again = await D.detectAllFaces(at('crop.jpg'));
  T.check('stable descriptor', F.cosine(again.faces[0].descriptor, crop.faces[0].descriptor) > 0.9999);
  const full = await D.detectAllFaces(at('s1.jpg'));
  const sims = full.faces.map((f) => F.cosine(f.descriptor, crop.faces[0].descriptor)).sort((a, b) => b - a);
  T.check('matches one face of the full photo', sims[0] >= 0.95, JSON.stringify(sims));
  T.check('and no other', sims[1] < 0.95, JSON.stringify(sims));
});

await T.test('photos stored turned are read upright by their orientation tag', async () => {
  for (const o of [3, 6, 8]) {
    const r = await D.detectAllFaces(at(`turned${o}.jpg`));
    T.eq(`orientation ${o}: one face`, r?.faceCount, 1);
    if (r) T.check(`orientation ${o}: the cropped person`, best(r, crop.faces[0].descriptor) >= 0.95, String(best(r, crop.faces[0].descriptor)));
  }
});

await T.test('small faces in a large photo are found by the tiles', async () => {
  const big = await D.detectAllFaces(at('composite.jpg'));
  const small = await D.detectAllFaces(at('composite-small.jpg'));
  T.note('composite faces (2048 px with tiles / 1200 px without)', [big?.faceCount ?? 0, small?.faceCount ?? 0]);
  T.check('at least 4 of the 6 faces', (big?.faceCount ?? 0) >= 4, JSON.stringify(big?.faceCount));
  T.check('more than without tiles', (big?.faceCount ?? 0) > (small?.faceCount ?? 0));
  // A face found by the whole pass and by overlapping tiles is kept once.
  const pairs = [];
  for (let a = 0; a < (big?.faces.length ?? 0); a++)
    for (let b = a + 1; b < big.faces.length; b++) pairs.push(F.cosine(big.faces[a].descriptor, big.faces[b].descriptor));
  T.check('no face twice', pairs.every((c) => c < 0.95), JSON.stringify(pairs));
});

await T.test('a photo without faces has no result and is never cached', async () => {
  const path = at('noface.jpg');
  const stamp = await stampOf(path);
  T.eq('no result', await D.detectAllFaces(path, stamp), null);
  T.eq('not cached', await C.getCachedFaces(C.faceCacheKey(path, stamp.size, stamp.mtimeMs)), null);
  T.eq('an unreadable file has no result', await D.detectAllFaces(at('missing.jpg'), stamp), null);
});

await T.test('an unchanged photo comes from the cache; a changed one is analysed again', async () => {
  const path = at('work.jpg');
  await FS.writeFile(path, await FS.readFile(at('s2.jpg')));
  const s1 = await stampOf(path);
  const first = await D.detectAllFaces(path, s1);
  T.eq('first scan analyses', first?.cached, undefined);
  for (let i = 0; i < 100 && !(await C.getCachedFaces(C.faceCacheKey(path, s1.size, s1.mtimeMs))); i++) await new Promise((r) => requestAnimationFrame(r));
  const second = await D.detectAllFaces(path, s1);
  T.eq('second from the cache', second?.cached, true);
  T.eq('same faces', second?.faces.map((f) => [f.descriptor, f.thumb, f.area, f.quality]), first?.faces.map((f) => [f.descriptor, f.thumb, f.area, f.quality]));
  await FS.writeFile(path, await FS.readFile(at('s5.jpg')));
  const s2 = await stampOf(path);
  T.check('the stamp changed', s2.size !== s1.size);
  const third = await D.detectAllFaces(path, s2);
  T.eq('changed file analysed again', third?.cached, undefined);
  T.check('with its new faces', (third?.faceCount ?? 0) >= 5, JSON.stringify(third?.faceCount));
});

await T.test('a batch scan: groups, recognition from the library and a cached re-scan', async () => {
  await clearCache();
  // The cropped person is known; in the full photo she is not the main face.
  const P = await T.load('faces/people');
  T.check('library saved', await P.savePeople([{ id: 'p_1_abcde', name: '小丑', vectors: [Array.from(crop.faces[0].descriptor)], updatedAt: 1 }]));
  const names = ['s1.jpg', 'crop.jpg', 'turned6.jpg', 'noface.jpg', 's5.jpg', 'notes.txt'];
  const state = { items: names.map((n) => ({ path: at(n), name: n, ext: n.split('.').pop(), suggested: '', summary: '', gps: '', status: 'pending' })) };
  const status = [];
  const ctx = {
    itemsRef: { current: state.items },
    faceScanRunningRef: { current: false },
    pendingFaceScanRef: { current: null },
    setFaceScanning: () => {},
    setFaceScanProgress: (p) => (state.progress = p),
    setFaceClusters: (c) => (state.clusters = c),
    setMergeSuggestions: (m) => (state.suggestions = m),
    setFaceCounts: (c) => (state.counts = c),
    setGroupPhotoIdxs: (g) => (state.groups = g),
    setPeopleLibrary: (p) => (state.people = p),
    setItems: (u) => {
      state.items = u(state.items);
      ctx.itemsRef.current = state.items;
    },
    setStatusText: (t) => status.push(t),
  };
  await F.scanFaces(ctx);
  T.eq('counts', state.counts, { faces: found[1] + 1 + 1 + found[5], photos: 5 });
  T.eq('group photos', state.groups, [0, 4]);
  const clown = state.clusters.find((c) => c.name === '小丑');
  T.check('the known person is recognised', !!clown);
  T.eq('in the crop, the turned copy and the full photo', clown?.fileIdxs.slice().sort(), [0, 1, 2]);
  T.eq('main face only in the crop and its turned copy', clown?.mainFileIdxs.slice().sort(), [1, 2]);
  T.eq('persons', state.items.map((it) => it.person ?? ''), ['', '小丑', '小丑', '', '', '']);
  T.check('every other person is a cluster of one photo', state.clusters.filter((c) => c !== clown).every((c) => c.fileIdxs.length === 1));
  T.eq('final line', status.at(-1), `识别完成：归成 ${state.clusters.length} 个人 · 合影 2 张，给人起个名字，照片就都带上了`);
  const firstClusters = state.clusters;

  // Wait for the cache writes the scan did not wait for.
  for (const n of ['s1.jpg', 'crop.jpg', 'turned6.jpg', 's5.jpg']) {
    const s = await stampOf(at(n));
    for (let i = 0; i < 100 && !(await C.getCachedFaces(C.faceCacheKey(at(n), s.size, s.mtimeMs))); i++) await new Promise((r) => requestAnimationFrame(r));
  }
  const t0 = performance.now();
  await F.scanFaces(ctx);
  T.note('cached re-scan of 5 photos, ms', Math.round(performance.now() - t0));
  T.eq('re-scan from the cache', status.at(-1), `识别完成：归成 ${state.clusters.length} 个人 · 合影 2 张（4 张走缓存秒出），给人起个名字，照片就都带上了`);
  T.eq('same clusters', state.clusters.map((c) => c.fileIdxs), firstClusters.map((c) => c.fileIdxs));
});

// Runs `fn` with the networks loaded where asked (null: the usual choice), then
// goes back to the usual choice.
const onThread = async (thread, fn) => {
  D.preferFaceThread(thread);
  D.resetFaceModels();
  try {
    await D.ensureFaceModels();
    return await fn();
  } finally {
    D.preferFaceThread(null);
    D.resetFaceModels();
  }
};

await T.test('the worker finds what the page finds: the same faces, sizes, descriptors, qualities and thumbnails', async () => {
  const photos = ['s1.jpg', 'composite.jpg', 'turned6.jpg', 'large6.jpg'];
  const run = () => Promise.all(photos.map((n) => D.detectAllFaces(at(n))));
  const [worker, page] = [await onThread('worker', run), await onThread('page', run)];
  photos.forEach((n, k) => {
    const [w, p] = [worker[k], page[k]];
    T.eq(`${n}: face count`, w?.faceCount, p?.faceCount);
    if (!w || !p || w.faceCount !== p.faceCount) return;
    T.eq(`${n}: sizes and qualities`, w.faces.map((f) => [f.area, f.quality]), p.faces.map((f) => [f.area, f.quality]));
    const drift = Math.max(...w.faces.flatMap((f, i) => f.descriptor.map((x, j) => Math.abs(x - p.faces[i].descriptor[j]))));
    T.check(`${n}: descriptors`, drift < 1e-5, String(drift));
  });
  // The thumbnails are drawn from the same pixels (the shell's) either way.
  T.eq('s1.jpg: thumbnails', worker[0]?.faces.map((f) => f.thumb), page[0]?.faces.map((f) => f.thumb));
  T.eq('composite.jpg: tile thumbnails', worker[1]?.faces.map((f) => f.thumb), page[1]?.faces.map((f) => f.thumb));
  T.check('large6.jpg: faces', (worker[3]?.faceCount ?? 0) >= 3, JSON.stringify(worker[3]?.faceCount));
  T.eq('large6.jpg: thumbnails', worker[3]?.faces.map((f) => f.thumb), page[3]?.faces.map((f) => f.thumb));
  // Bytes the page holds are the shell's to decode, worker or not: its refusal is the answer.
  const bad = () => D.detectFacesInImage('data:image/jpeg;base64,AAAA').catch((e) => e.message);
  T.eq('bytes that are no picture, in the worker', await onThread('worker', bad), '无法解码图片：不是可识别的图片格式');
  T.eq('and on the page', await onThread('page', bad), '无法解码图片：不是可识别的图片格式');
});

await T.test('the scan runs in the worker; where none starts, or it dies under a photo, on the page', async () => {
  T.eq('usual choice in a shown window', await onThread(null, () => D.faceThread()), 'worker');
  const RealWorker = window.Worker;
  try {
    // A worker whose script is missing fails to start.
    window.Worker = class extends RealWorker {
      constructor() {
        super('/no-such-face-worker.js', { type: 'module' });
      }
    };
    const r = await onThread(null, async () => [D.faceThread(), (await D.detectAllFaces(at('crop.jpg')))?.faceCount]);
    T.eq('no worker: on the page, faces found', r, ['page', 1]);
    // A worker that loads, then crashes on the first photo.
    window.Worker = class extends RealWorker {
      constructor(url, options) {
        super(url, options);
      }
      postMessage(message, transfer) {
        if (message.kind === 'load') return super.postMessage(message, transfer);
        this.terminate();
        this.onerror?.(new ErrorEvent('error', { message: 'crashed' }));
      }
    };
    const died = await onThread(null, async () => {
      const before = D.faceThread();
      const result = await D.detectAllFaces(at('crop.jpg'));
      return [before, D.faceThread(), result?.faceCount];
    });
    T.eq('crash: the photo and the rest on the page', died, ['worker', 'page', 1]);
  } finally {
    window.Worker = RealWorker;
  }
});

await clearCache();
localStorage.clear();
await T.done();
