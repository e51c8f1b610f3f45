// Bench page script (run by bench/naming/run.sh, not by the tests): the naming
// run's own cost per file in the real web view, with a stand-in AI service that
// answers at once. Argument: "photo|video" paths.
const T = window.__sorvioTest;
const B = await T.load('batch');
const N = await T.load('naming');
const { OLLAMA_BASE_URL } = await T.load('ai/hosts');
const [photo, video] = HARNESS_ARG.split('|');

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

/** Median time of one file named by a whole run (service check, date, GPS, preview, request, answer, composition, row update). */
async function perFile(path, runs) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    let items = [B.rowFromSeed(B.seedOf(path))];
    const ctx = {
      itemsRef: { get current() { return items; } },
      setItems: (update) => (items = update(items)),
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
await T.done();
