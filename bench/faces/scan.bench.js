// Bench page script (bench/faces/run.sh): a first face scan of a folder of
// photos against detection alone on the same photos, then a re-scan of the
// unchanged photos (served from the face-result cache).
const T = window.__sorvioTest;
const D = await T.load('faces/detect');
const C = await T.load('faces/cache');
const F = await T.load('faces');
const FS = await T.load('shell/fs');
const dir = HARNESS_ARG;
const names = (await FS.readDir(dir)).filter((e) => e.isFile && /\.jpg$/.test(e.name)).map((e) => e.name).sort();
const paths = names.map((n) => `${dir}/${n}`);

const db = await C.openFaceCache();
const clearCache = () =>
  new Promise((resolve) => {
    const tx = db.transaction('faces', 'readwrite');
    tx.objectStore('faces').clear();
    tx.oncomplete = () => resolve();
  });
localStorage.clear();
await D.ensureFaceModels();
T.note('backend', D.faceBackend());
T.note('photos', paths.length);
// Warm the backend up on one photo so neither run pays for it.
await D.detectAllFaces(paths[0]);

let faces = 0;
const detectAlone = async () => {
  const t = performance.now();
  faces = 0;
  for (const p of paths) faces += (await D.detectAllFaces(p))?.faceCount ?? 0;
  return (performance.now() - t) / 1000;
};
let t0;
const aloneBefore = await detectAlone();

await clearCache();
const status = [];
const state = { items: paths.map((p, i) => ({ path: p, name: names[i], ext: 'jpg', suggested: '', summary: '', gps: '', status: 'pending' })) };
const ctx = {
  itemsRef: { current: state.items },
  faceScanRunningRef: { current: false },
  pendingFaceScanRef: { current: null },
  setFaceScanning: () => {},
  setFaceScanProgress: () => {},
  setFaceClusters: (c) => (state.clusters = c),
  setMergeSuggestions: () => {},
  setFaceCounts: (c) => (state.counts = c),
  setGroupPhotoIdxs: () => {},
  setPeopleLibrary: () => {},
  setItems: (u) => (state.items = u(state.items)),
  setStatusText: (t) => status.push(t),
  // Time spent in the face module's detection (cache read included), to tell the scan's own share.
  loadModule: async () => {
    const m = await F.loadFaceModule();
    return {
      ...m,
      detectAllFaces: async (p, s) => {
        const t = performance.now();
        try {
          return await m.detectAllFaces(p, s);
        } finally {
          inDetect += performance.now() - t;
        }
      },
    };
  },
};
let inDetect = 0;
t0 = performance.now();
await F.scanFaces(ctx);
const scan = (performance.now() - t0) / 1000;
const scanDetect = inDetect / 1000;
// Detection alone again after the scan, so that neither side has the later turn only.
const alone = (aloneBefore + (await detectAlone())) / 2;
// The scan does not wait for its cache writes; wait for them before the re-scan.
for (const p of paths) {
  const info = await FS.stat(p);
  const key = C.faceCacheKey(p, info.size, info.mtime.getTime());
  for (let i = 0; i < 200 && !(await C.getCachedFaces(key)); i++) await new Promise((r) => setTimeout(r, 5));
}
t0 = performance.now();
await F.scanFaces(ctx);
const rescan = (performance.now() - t0) / 1000;

T.note('faces', faces);
T.note('detection alone: photos/s', +(paths.length / alone).toFixed(3));
T.note('first scan: photos/s', +(paths.length / scan).toFixed(3));
T.note('first scan against detection alone (bar 1.10)', +(scan / alone).toFixed(3));
T.note('first scan: share outside detection', `${(((scan - scanDetect) / scan) * 100).toFixed(1)} %`);
T.note('re-scan of unchanged photos: s (bar 2 s)', +rescan.toFixed(3));
T.note('re-scan against its bar', +(rescan / 2).toFixed(3));
T.note('final line', status.at(-1));
T.check('every photo from the cache on the re-scan', status.at(-1).includes(`（${paths.length} 张走缓存秒出）`) || faces === 0);
await clearCache();
await T.done();
