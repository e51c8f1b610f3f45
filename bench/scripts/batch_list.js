// Choosing a folder tree into the batch, the way the window's choose and drop
// handlers do (loadFolders: the walk over the real bridge and fs service, the
// pairing, the rows), `runs` times until the rows exist.
const T = window.__sorvioTest;
const B = await T.load('batch');
const { root, runs } = JSON.parse(HARNESS_ARG);
const times = [];
let rows = 0;
for (let i = 0; i < runs; i++) {
  const ctx = {
    items: [], folder: '', loadedRoots: [], generating: false, applyingRef: { current: false },
    setItems: (x) => (ctx.items = typeof x === 'function' ? x(ctx.items) : x), setFolder() {}, setLoadedRoots() {},
    setStatusText() {}, clearSelection() {}, resetBatchState() {}, rememberRecentFolders() {}, scheduleFaceScan() {},
  };
  const t0 = performance.now();
  await B.loadFolders(ctx, [root]);
  times.push(performance.now() - t0);
  rows = ctx.items.length;
}
T.note('times', times);
T.note('rows', rows);
await T.done();
