// Runs inside the page: big spans through the web extension's direct reader,
// whose reads are split across threads, sized at and around the split
// points; then a file shortened between grant and read. Reports each read's
// length and FNV-1a hash; the test hashes the file the same way.
// HARNESS_ARG: {file, spans: [{offset, length}], rid: {at, length}, shrinkTo}.
const b = window.__SORVIO_BRIDGE__;
const { file, spans, rid: handle, shrinkTo } = JSON.parse(HARNESS_ARG);
const fast = window.__SORVIO_FAST__;
const grant = (args) => b.invoke('plugin:fs|read_grant', args);
const fnv = (bytes) => {
  let h = 0x811c9dc5 | 0;
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 16777619);
  return h >>> 0;
};
const described = (buf) => { const bytes = new Uint8Array(buf); return { length: bytes.length, hash: fnv(bytes) }; };
const report = { present: typeof fast, spans: [] };
if (!fast) {
  await b.invoke('harness_done', report);
  return;
}

for (const s of spans) report.spans.push(described(fast.read(await grant({ path: file, ...s }))));

// An open file's span from an odd position.
const rid = await b.invoke('plugin:fs|open', { path: file, options: { read: true } });
await b.invoke('plugin:fs|seek', { rid, offset: handle.at });
report.handle = described(fast.read(await grant({ rid, length: handle.length })));
await b.invoke('plugin:resources|close', { rid });

// Granted whole, then cut to its first `shrinkTo` bytes (the same file, not a
// new one) before the read: the bytes still there, then zeros.
const prefix = new Uint8Array(fast.read(await grant({ path: file, length: shrinkTo })));
const late = await grant({ path: file });
const w = await b.invoke('plugin:fs|open', { path: file, options: { write: true, truncate: true } });
const res = await fetch(b.binaryBase + '/__sorvio/fs/write?rid=' + w, { method: 'POST', body: prefix });
report.rewritten = res.ok ? Number(await res.text()) : await res.text();
await b.invoke('plugin:resources|close', { rid: w });
report.shrunk = described(fast.read(late));
await b.invoke('harness_done', report);
