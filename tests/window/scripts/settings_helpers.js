// Shared by the settings scripts (concatenated in front of them by the test).
const b = window.__SORVIO_BRIDGE__;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await pause(25);
  }
}
const $ = (sel) => document.querySelector(sel);
const byText = (text, sel = 'button') => [...document.querySelectorAll(sel)].find((e) => e.textContent.trim() === text);
function setValue(el, v) {
  const proto = el.tagName === 'SELECT' ? HTMLSelectElement.prototype : el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);
  el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
}
async function shot(name) {
  await document.fonts.ready;
  // Two frames: the last change is painted before the picture is taken.
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await pause(300); // the drawer's slide-in animation
  if (HARNESS_ARG) await b.invoke('harness_snapshot', { path: HARNESS_ARG + '/' + name + '.png' });
}
// The status line of the work area.
const statusLineText = () => $('[data-testid="status-line"]')?.textContent ?? '';
// Drops the fixture folder (FIXTURE, set by the test) on the window: the
// toolbar, the status line and the engine bar belong to a loaded batch.
async function loadBatch() {
  if (byText('高级设置')) return;
  const uriList = 'file://' + FIXTURE.split('/').map(encodeURIComponent).join('/') + '\r\n';
  await b.invoke('harness_drag', { steps: [{ type: 'motion' }, { type: 'data', uriList }, { type: 'drop' }] });
  await until('batch', () => byText('高级设置'));
}
async function openSettings(tab) {
  await loadBatch();
  if (!$('[data-settings-drawer]')) byText('高级设置').click();
  await until('drawer', () => $('[data-settings-drawer]'));
  $(`[data-tab="${tab}"]`).click();
  await until('tab ' + tab, () => $(`[data-tab="${tab}"]`).getAttribute('aria-selected') === 'true');
}
