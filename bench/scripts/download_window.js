// One 512 MiB model transfer in the window. HARNESS_ARG "{mode}|{folder}"; "native": the
// command alone, no listener; "flow": the engine bar's download flow, with
// the progress figure recorded; "window": the same with the page's frames
// recorded too; "idle": the page's frames for the same time with nothing
// running, as the peer.
const b = window.__SORVIO_BRIDGE__;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const report = {};
// The engine bar belongs to a loaded batch: the fixture folder is dropped on the window first.
const [mode, fixture] = HARNESS_ARG.split('|');
async function loadBatch() {
  const uriList = 'file://' + fixture.split('/').map(encodeURIComponent).join('/') + '\r\n';
  await b.invoke('harness_drag', { steps: [{ type: 'motion' }, { type: 'data', uriList }, { type: 'drop' }] });
}
const gaps = (xs) => xs.slice(1).map((x, i) => x - xs[i]);
// Both modes start once the dropped batch is painted and frames come at a
// steady pace: the drop's own first paints are not the download's.
async function steady() {
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  let last = await frame();
  const end = performance.now() + 5000;
  for (let calm = 0; calm < 20 && performance.now() < end; ) {
    const ts = await frame();
    calm = ts - last < 40 ? calm + 1 : 0;
    last = ts;
  }
}
if (mode.startsWith('idle')) {
  await loadBatch();
  while (!document.querySelector('[data-engine-bar] button')) await pause(20);
  await steady();
  const frames = [];
  const end = performance.now() + Number(mode.slice(5) || 1000);
  await new Promise((resolve) => {
    const frame = (ts) => {
      frames.push(ts);
      if (ts < end) requestAnimationFrame(frame);
      else resolve();
    };
    requestAnimationFrame(frame);
  });
  report.maxFrameGap = Math.max(...gaps(frames));
  report.gapsOver100 = gaps(frames).filter((g) => g > 100).map((g, i) => Math.round(g));
} else if (mode === 'native') {
  const t = performance.now();
  await b.invoke('model_download', { which: 'main' });
  report.ms = performance.now() - t;
} else {
  await loadBatch();
  const button = () => [...document.querySelectorAll('[data-engine-bar] button')].find((e) => e.textContent === '下载 AI 模型');
  while (!button()) await pause(20);
  await steady();
  // When the shell's progress events arrive, against when the figure changes.
  // An event whose megabytes round to the previous event's has no new figure
  // to show, so it has no delay of its own (it would wait for the next event).
  const events = [];
  const newFigures = [];
  let shown = '';
  const unlisten = b.listen('model-progress', (p) => {
    const t = performance.now();
    events.push(t);
    const figure = `${p.which} ${Math.round(p.downloaded / 1048576)} ${Math.round(p.total / 1048576)}`;
    if (figure !== shown) newFigures.push(t);
    shown = figure;
  });
  const changes = [];
  let last = '';
  new MutationObserver(() => {
    const t = document.querySelector('[data-engine-bar] [data-download-progress]')?.textContent ?? '';
    if (t && t !== last) {
      last = t;
      changes.push(performance.now());
    }
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
  const frames = [];
  let running = true;
  const frame = (ts) => {
    frames.push(ts);
    if (running) requestAnimationFrame(frame);
  };
  // Only the runs that watch frames ask for them: a requestAnimationFrame
  // loop keeps the window painting and would be the bench's own cost in the
  // runs that time the flow.
  if (mode === 'window') requestAnimationFrame(frame);
  const line = () => document.querySelector('[data-testid="status-line"]')?.textContent ?? '';
  const done = () => line().startsWith('AI 模型下载完成') || line().startsWith('模型下载失败');
  // The flow ends when the status line says so in the page, not a frame later.
  const finished = new Promise((resolve) => {
    const seen = new MutationObserver(() => {
      if (!done()) return;
      seen.disconnect();
      resolve(performance.now());
    });
    seen.observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  const t = performance.now();
  button().click();
  report.ms = (await finished) - t;
  running = false;
  if (mode === 'window') {
    report.gapsOver100 = gaps(frames).filter((g) => g > 100).map((g) => Math.round(g));
    report.maxFrameGap = Math.max(...gaps(frames));
    report.frames = frames.length;
  }
  b.unlisten(unlisten);
  report.maxProgressGap = Math.max(...gaps(changes));
  report.maxEventGap = Math.max(...gaps(events));
  // How long each event waits for its figure on screen.
  report.maxShowDelay = Math.max(...newFigures.map((e) => (changes.find((c) => c >= e) ?? Infinity) - e));
  report.progressChanges = changes.length;
  report.line = line();
}
await b.invoke('harness_done', report);
