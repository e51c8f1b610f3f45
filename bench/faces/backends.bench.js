// Bench page script (bench/faces/run.sh): seconds per 12-megapixel photo for
// each compute backend of the face networks, in their worker and on the
// page's thread, in one window.
const T = window.__sorvioTest;
const D = await T.load('faces/detect');
const photos = HARNESS_ARG.split('|').filter(Boolean);
// The CPU backend takes over half a minute a photo; once (on the page) tells enough.
const setups = [['worker', 'wasm'], ['page', 'wasm'], ['worker', 'webgl'], ['page', 'webgl'], ['page', 'cpu']];
T.note('automatic choice', await (async () => {
  D.preferFaceBackends(null);
  D.resetFaceModels();
  await D.ensureFaceModels();
  return `${D.faceBackend()} (${D.faceThread()})`;
})());
T.note('probe ms', { ...D.backendProbe });
for (const [thread, backend] of setups) {
  const name = `${thread} ${backend}`;
  D.preferFaceThread(thread);
  D.preferFaceBackends([backend]);
  D.resetFaceModels();
  try {
    await D.ensureFaceModels();
  } catch {
    // told below
  }
  if (D.faceBackend() !== backend || D.faceThread() !== thread) {
    T.note(`${name}`, 'unavailable');
    continue;
  }
  // The first photo warms the backend up (shader compilation, kernels).
  let t0 = performance.now();
  const first = await D.detectAllFaces(photos[0]);
  const warm = (performance.now() - t0) / 1000;
  const runs = [];
  let faces = 0;
  for (const p of photos) {
    t0 = performance.now();
    const r = await D.detectAllFaces(p);
    runs.push((performance.now() - t0) / 1000);
    faces += r ? r.faceCount : 0;
  }
  runs.sort((a, b) => a - b);
  T.note(`${name} s/photo (median of ${runs.length})`, +runs[Math.floor(runs.length / 2)].toFixed(2));
  T.note(`${name} first photo s`, +warm.toFixed(2));
  T.note(`${name} faces`, faces);
  T.check(`${name} finds faces`, !!first && faces > 0);
}
await T.done();
