// Bench page script (run by bench/extract/run.sh, not by the tests): previews
// of a long video and of a 24-megapixel JPEG in the real web view.
const T = window.__sorvioTest;
const X = await T.load('extract');
const [video, photo] = HARNESS_ARG.split('|');
const time = async (fn) => {
  const t0 = performance.now();
  await fn();
  return performance.now() - t0;
};
if (video) {
  T.note('video strip ms', Math.round(await time(() => X.extractVideoStrip(video))));
  T.note('video frame ms', Math.round(await time(() => X.extractContent(video))));
  T.check('video strip made', String((await X.extractVideoStrip(video)).dataUrl).startsWith('data:image/jpeg'));
}
if (photo) {
const runs = [];
for (let i = 0; i < 7; i++) runs.push(await time(() => X.extractContent(photo)));
runs.sort((a, b) => a - b);
T.note('24 MP JPEG preview median ms', Math.round(runs[3]));
const out = await X.extractContent(photo);
T.check('preview made', String(out.dataUrl).startsWith('data:image/jpeg'));
}
await T.done();
