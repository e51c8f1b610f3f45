// A large file read into the page as the interface reads it (the web
// extension's direct reader when present, else the binary path), `runs`
// times. Every read touches one byte of each 4 KiB page, so a mapping that is
// never faulted in cannot look faster than it is.
const T = window.__sorvioTest;
const F = await T.load('shell/fs');
const { file, runs } = JSON.parse(HARNESS_ARG);
const times = [];
let bytes = 0, sum = 0;
for (let i = 0; i < runs; i++) {
  const t0 = performance.now();
  const data = await F.readFile(file);
  sum = 0;
  for (let j = 0; j < data.length; j += 4096) sum += data[j];
  times.push(performance.now() - t0);
  bytes = data.length;
}
T.note('times', times);
T.note('bytes', bytes);
T.note('sum', sum);
T.note('fast', !!window.__SORVIO_FAST__);
await T.done();
