// Runs inside the page: the shell's page services as the interface meets them.
// HARNESS_ARG is a folder prepared by the test (data.bin, a.jpg, 照片 b.jpg).
const b = window.__SORVIO_BRIDGE__;
const dir = HARNESS_ARG;
const report = {};
const fail = async (p) => { try { await p; return null; } catch (e) { return String(e); } };
const mismatches = (bytes, offset) => {
  let bad = 0;
  for (let i = 0; i < bytes.length; i++) if (bytes[i] !== patternByte(offset + i)) bad++;
  return bad;
};
// Answers the native dialog once it is on screen.
const answerDialog = (args) =>
  until('a dialog', async () => { const seen = await b.invoke('harness_dialog', args); return seen.found && seen; });
const url = (p) => window.__SORVIO_BRIDGE__.binaryBase + '/__sorvio/fs/read_file?path=' + encodeURIComponent(p);

// Whole file through the binary path.
const whole = await fetch(url(dir + '/data.bin'));
const wholeBytes = new Uint8Array(await whole.arrayBuffer());
report.whole = { status: whole.status, length: wholeBytes.length, bad: mismatches(wholeBytes, 0),
                 acceptRanges: whole.headers.get('accept-ranges') };
// One range.
const part = await fetch(url(dir + '/data.bin'), { headers: { Range: 'bytes=1000000-1000999' } });
const partBytes = new Uint8Array(await part.arrayBuffer());
report.range = { status: part.status, length: partBytes.length, bad: mismatches(partBytes, 1000000),
                 contentRange: part.headers.get('content-range') };
const beyond = await fetch(url(dir + '/data.bin'), { headers: { Range: 'bytes=99999999-' } });
report.beyond = beyond.status;
const missing = await fetch(url(dir + '/none.bin'));
report.missing = { status: missing.status, text: await missing.text() };

// Open, seek to the last 4 MiB... of this smaller file: the last 1 MiB; read; close.
const rid = await b.invoke('plugin:fs|open', { path: dir + '/data.bin', options: { read: true } });
const info = await b.invoke('plugin:fs|fstat', { rid });
const pos = await b.invoke('plugin:fs|seek', { rid, offset: -(1 << 20), whence: 'end' });
const tail = new Uint8Array(await (await fetch(`${window.__SORVIO_BRIDGE__.binaryBase}/__sorvio/fs/read?rid=${rid}&len=${1 << 20}`)).arrayBuffer());
report.handle = { size: info.size, pos, length: tail.length, bad: mismatches(tail, pos) };
report.closed = await b.invoke('plugin:resources|close', { rid });

// Write through the binary path, then read back as text.
const written = await fetch(window.__SORVIO_BRIDGE__.binaryBase + '/__sorvio/fs/write_file?path=' + encodeURIComponent(dir + '/out.txt'),
                            { method: 'POST', body: new TextEncoder().encode('灵序坊') });
report.write = { status: written.status, text: await written.text(),
                 back: await b.invoke('plugin:fs|read_text_file', { path: dir + '/out.txt' }) };

// Events emitted by the page reach its listeners.
const got = [];
const lid = b.listen('sorvio://echo', (p) => got.push(p));
await b.invoke('plugin:event|emit', { event: 'sorvio://echo', payload: { n: 1 } });
await until('the echo event', () => got.length);
b.unlisten(lid);
report.echo = got;

// Drag and drop: the window's drag handlers fed with a uri-list.
const drags = [];
const did = b.listen('sorvio://drag-drop', (p) => drags.push(p));
const uris = ['a.jpg', '照片 b.jpg'].map((n) => 'file://' + (dir + '/' + n).split('/').map(encodeURIComponent).join('/')).join('\r\n') + '\r\n';
await b.invoke('harness_drag', { steps: [{ type: 'motion' }, { type: 'data', uriList: uris }, { type: 'motion' }, { type: 'leave' }] });
await until('the first drag to leave', () => drags.some((d) => d.type === 'leave'));
await b.invoke('harness_drag', { steps: [{ type: 'motion' }, { type: 'data', uriList: uris }, { type: 'leave' }, { type: 'drop' }] });
await until('the drop', () => drags.some((d) => d.type === 'drop'));
b.unlisten(did);
report.drags = drags;

// Message box: OK and Cancel.
const msg = b.invoke('plugin:dialog|message', { message: '确定要恢复原名吗？', kind: 'warning', buttons: 'okCancel' });
report.messageSeen = await answerDialog({ action: 'ok' });
report.messageOk = await msg;
const msg2 = b.invoke('plugin:dialog|message', { message: '再来一次', buttons: 'okCancel' });
await answerDialog({ action: 'cancel' });
report.messageCancel = await msg2;
// Open dialog, cancelled; save dialog with a suggested name and a filter.
const open = b.invoke('plugin:dialog|open', { options: { multiple: true, filters: [{ name: 'JSON', extensions: ['json'] }] } });
report.openSeen = await answerDialog({ action: 'cancel' });
report.openCancel = await open;
const save = b.invoke('plugin:dialog|save', { options: { defaultPath: '灵序坊人物库备份.json', filters: [{ name: 'JSON', extensions: ['json'] }] } });
report.saveSeen = await answerDialog({ action: 'accept', path: dir + '/backup.json' });
report.saveChosen = await save;

report.lstat = await fail(b.invoke('plugin:fs|lstat', { path: dir + '/a.jpg' }));
await b.invoke('harness_done', report);
