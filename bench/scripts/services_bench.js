// Runs in the page: a large file read through the binary path, and a folder
// of many entries listed and stat-ed through the bridge. Best of three.
const b = window.__SORVIO_BRIDGE__;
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
const [readMs, bytes] = await best(async () => {
  const res = await fetch(window.__SORVIO_BRIDGE__.binaryBase + '/__sorvio/fs/read_file?path=' + encodeURIComponent(file));
  return (await res.arrayBuffer()).byteLength;
});
const [listMs, count] = await best(async () => {
  const entries = await b.invoke('plugin:fs|read_dir', { path: folder });
  const infos = await Promise.all(entries.map((e) => b.invoke('plugin:fs|stat', { path: folder + '/' + e.name })));
  return infos.length;
});
await b.invoke('harness_done', { readMs, bytes, listMs, count });
