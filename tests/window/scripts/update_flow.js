// Drives the header's update button; HARNESS_ARG is "{feed base}|{case}".
// Every label the button shows is sent to the feed's /seen so the test can
// read it even after the application has restarted.
const [feed, mode] = HARNESS_ARG.split('|');
const btn = () => $('[data-update-status]');
let last = '';
const note = () => {
  const t = btn()?.textContent ?? '';
  if (t && t !== last) {
    last = t;
    fetch(`${feed}/seen?label=${encodeURIComponent(t)}`, { mode: 'no-cors' }).catch(() => {});
  }
};
new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
note();
const statusLine = () => statusLineText();
const r = {};
await loadBatch();
if (mode === 'install') {
  await until('offer', () => btn().getAttribute('data-update-status') === 'available', 30000);
  btn().click();
  // The application restarts into the installed program; nothing comes back.
  await until('restart', () => btn().getAttribute('data-update-status') === 'error', 60000);
  r.error = statusLine();
} else if (mode === 'withdrawn') {
  await until('offer', () => btn().getAttribute('data-update-status') === 'available', 30000);
  await fetch(`${feed}/withdraw`, { mode: 'no-cors' });
  r.lineBefore = statusLineText();
  btn().click();
  await until('latest', () => btn().getAttribute('data-update-status') === 'latest', 30000);
  r.label = btn().textContent;
  r.statusLine = statusLine();
} else if (mode === 'timeout') {
  await until('quiet time-out', () => btn().getAttribute('data-update-status') === 'error', 30000);
  r.quietLabel = btn().textContent;
  r.quietLine = statusLine();
  btn().click();
  await until('checking', () => btn().getAttribute('data-update-status') === 'checking');
  await until('manual time-out', () => btn().getAttribute('data-update-status') === 'error', 30000);
  r.manualLine = statusLine();
}
await b.invoke('harness_done', r);
