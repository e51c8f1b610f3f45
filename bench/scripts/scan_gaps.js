// The drop's face scan with nothing else going on: the longest the page goes
// without a frame from the scan's start (its model-loading line) to its end.
// HARNESS_ARG: a folder holding one big JPEG and a text file.
const B = window.__SORVIO_BRIDGE__;
const frame = () => new Promise((r) => requestAnimationFrame(r));
const text = () => document.body.innerText;
const scanStarted = () => /正在加载人脸模型|正在识别第/.test(text());
const scanOver = () => /没识别到人脸|识别完成|人脸模型加载失败/.test(text());
const uri = `file://${HARNESS_ARG.split('/').map(encodeURIComponent).join('/')}\r\n`;
await B.invoke('harness_drag', { steps: [{ type: 'data', uriList: uri }, { type: 'motion' }, { type: 'leave' }, { type: 'drop' }] });
while (!scanStarted() && !scanOver()) await frame();
const t0 = performance.now();
let last = t0;
let gap = 0;
while (!scanOver()) {
  await frame();
  const n = performance.now();
  gap = Math.max(gap, n - last);
  last = n;
}
await B.invoke('harness_done', { scanGap: gap, scanMs: performance.now() - t0 });
