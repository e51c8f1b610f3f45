// Bench page script (run by bench/batch/run.sh, not by the tests).
const T = window.__sorvioTest;
const B = await T.load('batch');
const M = await T.load('extract/media');
const F = await T.load('shell/fs');
const work = HARNESS_ARG;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Orientation, as the sorter runs it: every byte the readers ask the shell for
// is counted per file. (The video element, which reads on its own, serves only
// formats without a header reader; none is in this mix.)
const readBy = new Map();
const add = (path, n) => readBy.set(path, (readBy.get(path) ?? 0) + n);
const files = {
  async open(path) {
    const h = await M.shellFiles.open(path);
    return {
      read: async (n) => {
        const b = await h.read(n);
        add(path, b.length);
        return b;
      },
      seek: (o, w) => h.seek(o, w),
      stat: () => h.stat(),
      close: () => h.close(),
    };
  },
  async readFile(path) {
    const b = await M.shellFiles.readFile(path);
    add(path, b.length);
    return b;
  },
  stat: (path) => M.shellFiles.stat(path),
};
const kindOf = (p) => p.slice(p.lastIndexOf('.') + 1);
const isVideo = (p) => /\.(mp4|mkv)$/i.test(p);
const mixed = (await B.walkFolder(`${work}/mixed`)).map((s) => s.path).sort();
const sizes = new Map();
for (const p of mixed) sizes.set(p, (await F.stat(p)).size);
const detect = (p) => B.detectOrientation(p, { ...B.windowOrientationReaders, files });
const runs = [];
let answers = [];
for (let i = 0; i < 3; i++) {
  readBy.clear();
  const t0 = performance.now();
  answers = await B.detectOrientations(mixed, detect);
  runs.push(performance.now() - t0);
}
const ms = median(runs);
const counts = {};
const byKind = {};
mixed.forEach((p, i) => {
  const kind = kindOf(p);
  counts[`${kind}:${answers[i]}`] = (counts[`${kind}:${answers[i]}`] ?? 0) + 1;
  const k = (byKind[kind] ??= { read: 0, size: 0, most: 0, n: 0 });
  k.read += readBy.get(p) ?? 0;
  k.size += sizes.get(p);
  k.most = Math.max(k.most, readBy.get(p) ?? 0);
  k.n++;
});
const mib = (n) => (n / 1048576).toFixed(2);
T.note('orientation of 1,000 mixed files', `median ${ms.toFixed(0)} ms of 3 (bar 2000 ms, ratio ${(ms / 2000).toFixed(2)}), ${B.ORIENTATION_PARALLEL} files at a time`);
T.note('answers', counts);
T.note(
  'bytes read per file',
  Object.fromEntries(Object.entries(byKind).map(([kind, k]) => [kind, `${mib(k.read / k.n)} MiB of ${mib(k.size / k.n)} MiB (most ${mib(k.most)} MiB)`])),
);
// The sound-first layouts, one file each, counted the same way.
const layouts = (await B.walkFolder(`${work}/layouts`)).map((s) => s.path).sort();
for (const p of layouts) sizes.set(p, (await F.stat(p)).size);
const layoutAnswers = await B.detectOrientations(layouts, detect);
T.note(
  'sound-first layouts',
  Object.fromEntries(layouts.map((p, i) => [p.slice(p.lastIndexOf('/') + 1), `${layoutAnswers[i]}, ${mib(readBy.get(p) ?? 0)} MiB of ${mib(sizes.get(p))} MiB`])),
);
T.check('sound-first layouts are portrait', layoutAnswers.every((a) => a === 'portrait'), JSON.stringify(layoutAnswers));
const videos = [...mixed.filter(isVideo), ...layouts];
const videoRead = videos.reduce((n, p) => n + (readBy.get(p) ?? 0), 0);
const videoMost = Math.max(...videos.map((p) => readBy.get(p) ?? 0));
T.note('bytes read per video', `largest ${mib(videoMost)} MiB (bar 5 MiB, ratio ${(videoMost / 5242880).toFixed(2)}); ${mib(videoRead)} MiB of ${mib(videos.reduce((n, p) => n + sizes.get(p), 0))} MiB in all videos`);
T.check('no video read beyond 8 MiB', videoMost <= B.MP4_READ_LIMIT, String(videoMost));
T.check('every file answered', !Object.keys(counts).some((k) => k.endsWith(':null')), JSON.stringify(counts));

// One watcher poll over 5,000 files, none of them new.
const w = new B.FolderWatcher(`${work}/watched`, () => {}, undefined, { setInterval: () => 1, clearInterval() {} });
await w.start();
const polls = [];
for (let i = 0; i < 9; i++) {
  const t = performance.now();
  await w.poll();
  polls.push(performance.now() - t);
}
const pollMs = median(polls);
T.note('watcher poll over 5,000 files', `median ${pollMs.toFixed(0)} ms of 9 (bar 200 ms, ratio ${(pollMs / 200).toFixed(2)}); known ${w.known.size}`);
T.check('all 5,000 known', w.known.size === 5000);
w.stop();
// The same figures as numbers, for the benchmark table (bench/run.py).
T.note('figures', { orientationMs: runs, videoMostBytes: videoMost, pollMs: polls });
await T.done();
