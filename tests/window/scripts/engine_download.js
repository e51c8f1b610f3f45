// The engine bar's download from nothing to ready; HARNESS_ARG is the test server.
const server = HARNESS_ARG;
const shown = [];
const lines = [];
// The bar's height with its button and while it shows figures: a bar that
// changes height moves the whole page below it, repainted at every start.
const heights = { button: 0, progress: [] };
const barHeight = () => Math.round($('[data-engine-bar]').getBoundingClientRect().height * 10) / 10;
const record = () => {
  const t = $('[data-engine-bar] [data-download-progress]')?.textContent;
  if (t && !heights.progress.includes(barHeight())) heights.progress.push(barHeight());
  if (t && t !== shown[shown.length - 1]) {
    shown.push(t);
    // The server holds its transfer at a few points until the figure there is drawn.
    fetch(`${server}/drawn?figure=${encodeURIComponent(t)}`, { mode: 'no-cors' }).catch(() => {});
  }
  const line = statusLineText();
  if (line.includes('模型') && line !== lines[lines.length - 1]) lines.push(line);
};
new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
const downloadButton = () => byText('下载 AI 模型');
await loadBatch();

await until('missing model', () => $('[data-engine-bar="no-model"]') && downloadButton());
heights.button = barHeight();
downloadButton().click();
// The first attempt ends in the native error; the bar gives its button back.
await until('failure line', () => lines.some((l) => l.startsWith('模型下载失败：')), 120000);
await until('button again', () => downloadButton(), 5000);
const failedShown = shown.length;
await fetch(`${server}/heal`, { mode: 'no-cors' });
downloadButton().click();
try {
  await until('ready', () => !$('[data-engine-bar]'), 120000);
} catch (e) {
  throw new Error(e.message + ' ' + JSON.stringify({ shown, lines, bar: $('[data-engine-bar]')?.textContent }));
}
await b.invoke('harness_done', { shown, failedShown, lines, heights });
