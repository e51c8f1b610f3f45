// Opening the detail panel of a photo: the first time (extraction) and again
// (the window's preview cache). HARNESS_ARG: a folder holding one big JPEG.
const B = window.__SORVIO_BRIDGE__;
const frame = () => new Promise((r) => requestAnimationFrame(r));
const untilFrame = async (fn) => { for (;;) { const v = fn(); if (v) return v; await frame(); } };
const shown = () => {
  const i = document.querySelector('[data-testid=detail-preview]');
  return i && i.complete && i.naturalWidth > 0 ? i : null;
};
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
const again = [];
for (let i = 0; i < 7; i++) {
  row.click();
  await untilFrame(() => !document.querySelector('[data-testid=detail]'));
  await frame();
  t = performance.now();
  row.click();
  await untilFrame(shown);
  await frame();
  again.push(performance.now() - t);
}
again.sort((a, b) => a - b);
// Peer: the same clicks on a text file, which has no picture to show.
const plain = [];
for (let i = 0; i < 7; i++) {
  t = performance.now();
  textRow.click();
  await untilFrame(() => document.querySelector('[data-testid=detail]'));
  await frame();
  plain.push(performance.now() - t);
  textRow.click();
  await untilFrame(() => !document.querySelector('[data-testid=detail]'));
  await frame();
}
plain.sort((a, b) => a - b);
await B.invoke('harness_done', { first, againMedian: again[3], againMax: again[6], plainMedian: plain[3] });
