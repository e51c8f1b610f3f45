// Bench page script (run by bench/naming-bench/run.sh, not by the tests): the naming
// run's own cost per file in the real web view, with a stand-in AI service that
// answers at once; and a run over a folder of photos, watching the frames the
// page paints meanwhile. Argument: "photo|video|folder|linger ms" (any may be empty).
const T = window.__sorvioTest;
const B = await T.load('batch');
const N = await T.load('naming');
const { OLLAMA_BASE_URL } = await T.load('ai/hosts');
const [photo, video, folder, linger] = HARNESS_ARG.split('|');

const realFetch = window.fetch.bind(window);
window.fetch = async (input, init) => {
  const url = typeof input === 'string' ? input : input.url;
  if (url === `${OLLAMA_BASE_URL}/api/tags`) return new Response('{"models":[]}', { status: 200 });
  if (url === `${OLLAMA_BASE_URL}/api/chat`) {
    JSON.parse(init.body);
    return new Response(JSON.stringify({ message: { content: '文件名：湖边木栈道上的红裙女子\n内容描述：她站在湖边的木栈道上回头，身后是开阔的湖面。' } }), { status: 200 });
  }
  return realFetch(input, init);
};

function contextFor(items, set) {
  return {
    itemsRef: { get current() { return items(); } },
    setItems: (update) => set(update(items())),
    aiSettings: { provider: 'ollama', model: '' },
    stylePref: { presetId: 'default', text: '' },
    batchBackground: '',
    mainPerson: '',
    faceScanRunningRef: { current: false },
    runningRef: { current: false },
    isPreviewMode: false,
    setStatusText() {}, setGeneratingIdx() {}, setGenerateProgress() {},
    setLastEngineInfo() {}, setEngineStatus() {}, setEngineMessage() {}, clearReplaceState() {},
    // A geocoder that answers at once, as the AI stand-in does.
    services: { placeWords: async () => ({ region: '杭州西湖', landmark: '' }) },
  };
}

/** Median time of one file named by a whole run (service check, date, GPS, preview, request, answer, composition, row update). */
async function perFile(path, runs) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    let items = [B.rowFromSeed(B.seedOf(path))];
    const ctx = contextFor(() => items, (next) => (items = next));
    const t0 = performance.now();
    await N.generateNames(ctx);
    times.push(performance.now() - t0);
    T.check(`named ${path}`, items[0].status === 'done', JSON.stringify(items[0]));
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const report = (what, ms, bar) => {
  T.note(`${what} ms per file`, Math.round(ms));
  T.note(`${what} share of a 5 s engine answer`, `${((ms / 5000) * 100).toFixed(1)} %`);
  T.note(`${what} ratio to its bar (${bar} ms)`, Number((ms / bar).toFixed(2)));
};
if (photo) report('24 MP JPEG', await perFile(photo, 7), 150);
if (video) report('100 MB video', await perFile(video, 5), 1000);
if (folder) {
  const seeds = await B.walkFolder(folder);
  let items = seeds.map(B.rowFromSeed);
  const ctx = contextFor(() => items, (next) => (items = next));
  let worst = 0;
  let frames = 0;
  let last = performance.now();
  let painting = true;
  const tick = (now) => {
    worst = Math.max(worst, now - last);
    last = now;
    frames++;
    if (painting) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const t0 = performance.now();
  await N.generateNames(ctx);
  painting = false;
  T.note(`run over ${items.length} photos (s)`, Number(((performance.now() - t0) / 1000).toFixed(1)));
  T.note('longest gap between frames during the run (ms)', Math.round(worst));
  T.note('longest frame gap ratio to its bar (100 ms)', Number((worst / 100).toFixed(2)));
  T.note('frames painted', frames);
  T.check('every photo named', items.every((r) => r.status === 'done'), items.find((r) => r.status !== 'done')?.error ?? '');
}
// Lets the memory sampler of run.sh see the page after the work.
if (linger) await new Promise((resolve) => setTimeout(resolve, Number(linger)));
if (!photo && !video && !folder) T.check('idle page', true);
await T.done();
