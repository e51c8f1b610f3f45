// Runs in the page: a large file read into the page as the interface reads
// it (the web extension's direct reader when present, else the binary
// path), and over the binary path alone; then a folder of many entries
// listed and stat-ed through the bridge. Best of three each.
// Every read touches one byte of each 4 KiB page, so a mapping that is never
// faulted in cannot look faster than it is.
const b = window.__SORVIO_BRIDGE__;
const fast = window.__SORVIO_FAST__;
const { file, folder } = JSON.parse(HARNESS_ARG);
const best = async (fn) => {
  let min = Infinity, out;
  for (let i = 0; i < 3; i++) {
    const t0 = performance.now();
    out = await fn();
    min = Math.min(min, performance.now() - t0);
  }
  return [min, out];
};
const touch = (buffer) => {
  const bytes = new Uint8Array(buffer);
  let sum = 0;
  for (let i = 0; i < bytes.length; i += 4096) sum += bytes[i];
  return { bytes: bytes.length, sum };
};
const overHttp = async () => {
  const res = await fetch(b.binaryBase + '/__sorvio/fs/read_file?path=' + encodeURIComponent(file));
  return touch(await res.arrayBuffer());
};
const asTheInterface = async () => {
  if (fast) {
    const grant = await b.invoke('plugin:fs|read_grant', { path: file });
    if (grant !== null) return touch(fast.read(grant));
  }
  return overHttp();
};
const [readMs, read] = await best(asTheInterface);
const [httpMs, http] = await best(overHttp);
const [listMs, count] = await best(async () => {
  const entries = await b.invoke('plugin:fs|read_dir', { path: folder });
  const infos = await Promise.all(entries.map((e) => b.invoke('plugin:fs|stat', { path: folder + '/' + e.name })));
  return infos.length;
});
await b.invoke('harness_done', {
  readMs, bytes: read.bytes, sum: read.sum, fast: !!fast, httpMs, httpBytes: http.bytes, httpSum: http.sum, listMs, count,
});
