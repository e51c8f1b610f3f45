// Bench page script (run by bench/run.py): previews made in the real web view
// through the interface's own extractContent. Argument: {photo, runs} times the
// photo's 768 px preview `runs` times; {video} makes the video's frame strip and
// its single frame once; {huge} asks for the strip of a video whose frame is
// too large to decode; {still} asks for the preview of a picture whose stored
// size is too large to decode.
const T = window.__sorvioTest;
const X = await T.load('extract');
const { photo, video, runs, huge, still } = JSON.parse(HARNESS_ARG);
const time = async (fn) => {
  const t0 = performance.now();
  const out = await fn();
  return [performance.now() - t0, out];
};
if (video) {
  const [stripMs, strip] = await time(() => X.extractVideoStrip(video));
  const [frameMs, frame] = await time(() => X.extractContent(video));
  T.note('stripMs', Math.round(stripMs));
  T.note('frameMs', Math.round(frameMs));
  T.check('video strip made', String(strip.dataUrl).startsWith('data:image/jpeg'));
  T.check('video frame made', String(frame.dataUrl).startsWith('data:image/jpeg'));
}
if (huge) {
  // A video whose frame is far past the decoder's cap: refused, as a broken video is.
  let error = '';
  await X.extractVideoStrip(huge).catch((e) => (error = String(e && e.message ? e.message : e)));
  T.check('huge frame refused', error === 'video load error', error);
}
if (still) {
  let error = '';
  const [ms] = await time(() => X.extractContent(still).catch((e) => (error = String(e && e.message ? e.message : e))));
  T.note('stillMs', Math.round(ms));
  T.check('huge picture refused', error.startsWith('无法解码图片：图片尺寸过大'), error);
}
if (photo) {
  const times = [];
  let out;
  for (let i = 0; i < runs; i++) {
    const [ms, preview] = await time(() => X.extractContent(photo));
    times.push(ms);
    out = preview;
  }
  T.note('photoMs', times);
  T.check('preview made', String(out.dataUrl).startsWith('data:image/jpeg'));
  const img = new Image();
  img.src = out.dataUrl;
  await img.decode();
  T.note('photoSize', [img.naturalWidth, img.naturalHeight]);
}
await T.done();
