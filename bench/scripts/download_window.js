// One 512 MiB model transfer in the window. HARNESS_ARG "native": the
// command alone, no listener; "window": the engine bar's download flow,
// with the progress figure and the page's frames recorded; "idle": the
// page's frames for the same time with nothing running, as the peer.
const b = window.__SORVIO_BRIDGE__;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const report = {};
const gaps = (xs) => xs.slice(1).map((x, i) => x - xs[i]);
if (HARNESS_ARG.startsWith('idle')) {
  while (!document.querySelector('[data-engine-bar] button')) await pause(20);
  const frames = [];
  const end = performance.now() + Number(HARNESS_ARG.slice(5) || 1000);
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
} else if (HARNESS_ARG === 'native') {
  const t = performance.now();
  await b.invoke('model_download', { which: 'main' });
  report.ms = performance.now() - t;
} else {
  const button = () => [...document.querySelectorAll('[data-engine-bar] button')].find((e) => e.textContent === '下载 AI 模型');
  while (!button()) await pause(20);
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
  requestAnimationFrame(frame);
  const done = () => [...document.querySelectorAll('main p')].some((p) => p.textContent.startsWith('AI 模型下载完成') || p.textContent.startsWith('模型下载失败'));
  const t = performance.now();
  button().click();
  while (!done()) await new Promise((r) => requestAnimationFrame(r));
  report.ms = performance.now() - t;
  running = false;
  report.gapsOver100 = gaps(frames).filter((g) => g > 100).map((g) => Math.round(g));
  report.maxFrameGap = Math.max(...gaps(frames));
  report.frames = frames.length;
  report.maxProgressGap = Math.max(...gaps(changes));
  report.progressChanges = changes.length;
  report.line = [...document.querySelectorAll('main p')].map((p) => p.textContent).join('|');
}
await b.invoke('harness_done', report);
