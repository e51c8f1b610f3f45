// Bench page script (run by bench/batch/run.sh, not by the tests).
const T = window.__sorvioTest;
const B = await T.load('batch');
const M = await T.load('extract/media');
const F = await T.load('shell/fs');
const work = HARNESS_ARG;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Orientation: every byte our readers ask the shell for is counted; the video
// element's own range reads are counted from the page's resource timing.
const counted = { bytes: 0, videoBytes: 0 };
let current = '';
const isVideo = (p) => /\.(mp4|mkv)$/i.test(p);
const add = (n) => {
  counted.bytes += n;
  if (isVideo(current)) counted.videoBytes += n;
};
const files = {
  async open(path) {
    const h = await M.shellFiles.open(path);
    return {
      read: async (n) => {
        const b = await h.read(n);
        add(b.length);
        return b;
      },
      seek: (o, w) => h.seek(o, w),
      stat: () => h.stat(),
      close: () => h.close(),
    };
  },
  async readFile(path) {
    const b = await M.shellFiles.readFile(path);
    add(b.length);
    return b;
  },
  stat: (path) => M.shellFiles.stat(path),
};
const mixed = (await B.walkFolder(`${work}/mixed`)).map((s) => s.path).sort();
let totalSize = 0;
let videoSize = 0;
for (const p of mixed) {
  const { size } = await F.stat(p);
  totalSize += size;
  if (isVideo(p)) videoSize += size;
}
performance.clearResourceTimings();
performance.setResourceTimingBufferSize(100000);
const counts = {};
const byKind = {};
const t0 = performance.now();
for (const p of mixed) {
  current = p;
  const t = performance.now();
  const before = counted.bytes;
  const o = await B.detectOrientation(p, { ...B.windowOrientationReaders, files });
  const kind = p.slice(p.lastIndexOf('.') + 1);
  counts[`${kind}:${o}`] = (counts[`${kind}:${o}`] ?? 0) + 1;
  const k = (byKind[kind] ??= { ms: 0, bytes: 0, n: 0 });
  k.ms += performance.now() - t;
  k.bytes += counted.bytes - before;
  k.n++;
}
const ms = performance.now() - t0;
T.note(
  'per kind',
  Object.fromEntries(Object.entries(byKind).map(([kind, k]) => [kind, `${(k.ms / k.n).toFixed(1)} ms, ${(k.bytes / k.n / 1048576).toFixed(2)} MiB read per file`])),
);
// Media loads of the element, where the engine reports them.
let elementBytes = 0;
for (const e of performance.getEntriesByType('resource')) if (/read_file\?path=.*\.mkv/.test(e.name)) elementBytes += e.encodedBodySize || e.transferSize || 0;
const videos = mixed.filter(isVideo).length;
T.note('orientation of 1,000 mixed files', `${ms.toFixed(0)} ms (bar 2000 ms, ratio ${(ms / 2000).toFixed(2)})`);
T.note('answers', counts);
T.note('bytes read by the readers', `${(counted.bytes / 1048576).toFixed(1)} MiB of ${(totalSize / 1048576).toFixed(0)} MiB in all files`);
T.note(
  'bytes read per video (readers)',
  `${(counted.videoBytes / videos / 1048576).toFixed(2)} MiB of ${(videoSize / videos / 1048576).toFixed(1)} MiB per file (bar 5 MiB, ratio ${(counted.videoBytes / videos / 5242880).toFixed(2)})`,
);
T.note('video element reads seen in resource timing', `${(elementBytes / 1048576).toFixed(2)} MiB over ${mixed.filter((p) => p.endsWith('.mkv')).length} MKV files`);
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
await T.done();
