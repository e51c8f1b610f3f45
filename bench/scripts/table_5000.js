// 5,000 rows in the real window (preview batch): the row list's first render,
// one search keystroke, and frame gaps while the list scrolls.
const B = window.__SORVIO_BRIDGE__;
const frame = () => new Promise((r) => requestAnimationFrame(r));
const painted = async () => { await frame(); await frame(); };
const untilFrame = async (fn) => { for (;;) { const v = fn(); if (v) return v; await frame(); } };
const setValue = (el, v) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, v);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

await untilFrame(() => document.querySelector('[data-row]'));
await painted();
const pageToTable = performance.now();
const rows = document.querySelector('[data-testid=table-desc]').textContent;
const search = document.querySelector('[data-testid=search]');

// The row list mounted afresh: from no visible row to every row.
const mounts = [];
for (let i = 0; i < 5; i++) {
  setValue(search, '没有这个词');
  await untilFrame(() => !document.querySelector('[data-row]'));
  await painted();
  const t = performance.now();
  setValue(search, '');
  await untilFrame(() => document.querySelector('[data-row]'));
  await painted();
  mounts.push(performance.now() - t);
}

// One character typed into the search box, to the next painted frame.
const keys = [];
for (const ch of ['西', 'i', '报', '2', '产', 'p', '微', 'q']) {
  const t = performance.now();
  setValue(search, ch);
  await painted();
  keys.push(performance.now() - t);
  setValue(search, '');
  await painted();
}

// Scrolling the list for 3 s, 80 px a frame.
const list = document.querySelector('[data-testid=row-list]');
const gaps = [];
let last = await frame();
const end = last + 3000;
for (;;) {
  list.scrollTop += 80;
  if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) list.scrollTop = 0;
  const now = await frame();
  gaps.push(now - last);
  last = now;
  if (now > end) break;
}
gaps.sort((a, b) => a - b);
await B.invoke('harness_done', {
  rows,
  pageToTable,
  mountMedian: median(mounts),
  mountMax: Math.max(...mounts),
  keyMedian: median(keys),
  keyMax: Math.max(...keys),
  frames: gaps.length,
  gapMax: gaps[gaps.length - 1],
  gapP99: gaps[Math.floor(gaps.length * 0.99)],
  rowsInDom: document.querySelectorAll('[data-row]').length,
});
