// Opening the detail panel of a photo: the first time (extraction) and again
// (the window's preview cache), both while the face scan that every drop
// starts (800 ms later) runs and after it has finished.
// HARNESS_ARG: a folder holding one big JPEG and a text file.
const B = window.__SORVIO_BRIDGE__;
const frame = () => new Promise((r) => requestAnimationFrame(r));
const untilFrame = async (fn) => { for (;;) { const v = fn(); if (v) return v; await frame(); } };
const shown = () => {
  const i = document.querySelector('[data-testid=detail-preview]');
  return i && i.complete && i.naturalWidth > 0 ? i : null;
};
const scanOver = () => /没识别到人脸|识别完成|人脸模型加载失败/.test(document.body.innerText);
// The longest the page went without a frame until the scan ended.
let freeze = 0;
let last = performance.now();
(function tick() {
  requestAnimationFrame(() => {
    const n = performance.now();
    freeze = Math.max(freeze, n - last);
    last = n;
    if (!scanOver()) tick();
  });
})();
const uri = `file://${HARNESS_ARG.split('/').map(encodeURIComponent).join('/')}\r\n`;
await B.invoke('harness_drag', { steps: [{ type: 'data', uriList: uri }, { type: 'motion' }, { type: 'leave' }, { type: 'drop' }] });
const rowNamed = (n) => [...document.querySelectorAll('[data-row]')].find((r) => r.querySelector('.col-span-4 p').textContent === n);
const row = await untilFrame(() => rowNamed('big.jpg'));
const textRow = await untilFrame(() => rowNamed('note.txt'));
let t = performance.now();
row.click();
await untilFrame(shown);
await frame();
const first = performance.now() - t;
// Reopens: click twice (close, open) and time the open until the picture is painted.
const reopen = async (target, ready, out) => {
  target.click();
  await untilFrame(() => !document.querySelector('[data-testid=detail]'));
  await frame();
  t = performance.now();
  target.click();
  await untilFrame(ready);
  await frame();
  out.push(performance.now() - t);
};
const during = [];
while (!scanOver()) await reopen(row, shown, during);
const again = [];
for (let i = 0; i < 7; i++) await reopen(row, shown, again);
// Peer: the same clicks on a text file, which has no picture to show.
row.click();
await untilFrame(() => !document.querySelector('[data-testid=detail]'));
textRow.click();
const plain = [];
for (let i = 0; i < 7; i++) await reopen(textRow, () => document.querySelector('[data-testid=detail]'), plain);
const sorted = (a) => [...a].sort((x, y) => x - y);
const [d, a, p] = [sorted(during), sorted(again), sorted(plain)];
await B.invoke('harness_done', {
  first,
  againMedian: a[3], againMax: a[6], plainMedian: p[3],
  duringCount: d.length, duringMedian: d[d.length >> 1] ?? 0, duringMax: d[d.length - 1] ?? 0, scanFreeze: freeze,
});
