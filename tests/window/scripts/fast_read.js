// Runs inside the page: file bytes through the web extension's direct
// reader, and what it refuses. HARNESS_ARG: {dir, refused, expectFast}.
const b = window.__SORVIO_BRIDGE__;
const { dir, refused } = JSON.parse(HARNESS_ARG);
const fast = window.__SORVIO_FAST__;
const report = { present: typeof fast, memory: typeof window.__SORVIO_MEMORY__ };
const mismatches = (bytes, offset) => {
  let bad = 0;
  for (let i = 0; i < bytes.length; i++) if (bytes[i] !== patternByte(offset + i)) bad++;
  return bad;
};
const caught = (fn) => { try { fn(); return null; } catch (e) { return { type: typeof e, text: String(e) }; } };
const rejected = async (p) => { try { return { resolved: await p }; } catch (e) { return { type: typeof e, text: String(e) }; } };
const grant = (args) => b.invoke('plugin:fs|read_grant', args);

if (!fast) {
  // No extension: whole-file grants say "use the binary path", which still reads.
  report.grant = await rejected(grant({ path: dir + '/data.bin' }));
  const res = await fetch(b.binaryBase + '/__sorvio/fs/read_file?path=' + encodeURIComponent(dir + '/data.bin'));
  const bytes = new Uint8Array(await res.arrayBuffer());
  report.http = { length: bytes.length, bad: mismatches(bytes, 0) };
  await b.invoke('harness_done', report);
  return;
}

report.hidden = !Object.keys(window).includes('__SORVIO_FAST__') && Object.keys(fast).length === 0 && Object.isFrozen(fast);

// Whole file, then the same grant again.
const id = await grant({ path: dir + '/data.bin' });
const whole = new Uint8Array(fast.read(id));
report.whole = { length: whole.length, bad: mismatches(whole, 0) };
report.reuse = caught(() => fast.read(id));
report.forged = caught(() => fast.read(id.replace(/.$/, (c) => (c === '0' ? '1' : '0'))));
report.none = caught(() => fast.read());
report.refused = await rejected(grant({ path: refused }));
report.missing = await rejected(grant({ path: dir + '/none.bin' }));

// An open file after a seek; its position moves on past the bytes granted.
const rid = await b.invoke('plugin:fs|open', { path: dir + '/data.bin', options: { read: true } });
await b.invoke('plugin:fs|seek', { rid, offset: 1000001 });
const part = new Uint8Array(fast.read(await grant({ rid, length: 1 << 20 })));
report.handle = { length: part.length, bad: mismatches(part, 1000001),
                  pos: await b.invoke('plugin:fs|seek', { rid, offset: 0, whence: 'current' }) };
await b.invoke('plugin:fs|seek', { rid, offset: -5, whence: 'end' });
report.tail = new Uint8Array(fast.read(await grant({ rid, length: 100 }))).length;
report.atEnd = new Uint8Array(fast.read(await grant({ rid, length: 100 }))).length;
await b.invoke('plugin:resources|close', { rid });
report.closedRid = await rejected(grant({ rid, length: 10 }));

// A file shortened by someone else after the page read it leaves the page's
// bytes as they were (they are the page's own copy).
const victim = new Uint8Array(fast.read(await grant({ path: dir + '/victim.bin' })));
report.victimFirst = victim[0];
const w = await b.invoke('plugin:fs|open', { path: dir + '/victim.bin', options: { write: true, truncate: true } });
await b.invoke('plugin:resources|close', { rid: w });
let sum = 0;
for (let i = 0; i < victim.length; i += 4096) sum += victim[i];
report.victimAfter = { length: victim.length, sum, last: victim[victim.length - 1] };

// What a worker receives from a read: pdf.js and the HEIC decoder transfer a
// copy of the bytes (the read's own buffer may be pinned), and both sides
// must then hold the file's bytes.
const read = fast.read(await grant({ path: dir + '/data.bin' }));
const copy = read.slice(0);
const channel = new MessageChannel();
const received = new Promise((resolve) => { channel.port2.onmessage = (e) => resolve(e.data); });
channel.port1.postMessage(copy, [copy]);
const got = new Uint8Array(await received);
report.transferred = { detached: copy.byteLength === 0, length: got.length, bad: mismatches(got, 0),
                       kept: read.byteLength, keptBad: mismatches(new Uint8Array(read), 0) };
channel.port1.close();
channel.port2.close();

// Grants expire. Probes granted just after `late` are spent one by one until
// the reader refuses one: `late`, older, must then be refused too.
const late = await grant({ path: dir + '/data.bin' });
const probeRid = await b.invoke('plugin:fs|open', { path: dir + '/data.bin', options: { read: true } });
const probes = [];
for (let i = 0; i < 60; i++) probes.push(await grant({ rid: probeRid, length: 1 }));
let probeRefused = null;
for (const probe of probes) {
  await new Promise((r) => setTimeout(r, 250));
  probeRefused = caught(() => fast.read(probe));
  if (probeRefused) break;
}
report.probeRefused = probeRefused;
report.expired = caught(() => fast.read(late));
await b.invoke('plugin:resources|close', { rid: probeRid });

// Handing freed memory back: asked for several times at once and again after
// it ran (a moment later, on a thread of its own), the page reads on as before.
const memory = window.__SORVIO_MEMORY__;
report.memory = { type: typeof memory, hidden: !Object.keys(window).includes('__SORVIO_MEMORY__') && Object.isFrozen(memory) };
for (let i = 0; i < 3; i++) memory.release();
await new Promise((r) => setTimeout(r, 1500));
memory.release();
const again = new Uint8Array(fast.read(await grant({ path: dir + '/data.bin' })));
report.memory.readAfter = { length: again.length, bad: mismatches(again, 0) };
await b.invoke('harness_done', report);
