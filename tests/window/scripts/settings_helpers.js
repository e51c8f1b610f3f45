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
async function openSettings(tab) {
  if (!$('[data-settings-drawer]')) byText('高级设置').click();
  await until('drawer', () => $('[data-settings-drawer]'));
  $(`[data-tab="${tab}"]`).click();
  await until('tab ' + tab, () => $(`[data-tab="${tab}"]`).getAttribute('aria-selected') === 'true');
}
