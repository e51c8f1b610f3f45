// Never lose a file: the rename engine, undo, history and sidecars under
// faults, on real folders through the shell's real fs service. Each row is
// one fault; the checksum of every file in the fixture is compared before and
// after it with what the row may change.
const T = window.__sorvioTest;
const B = await T.load('batch');
const F = await T.load('shell/fs');
const root = HARNESS_ARG;
const disk = `${root}/disk`;
const far = `${root}/far`;
const ro = `${root}/ro`;
const BIG = 200 << 20;

// ---- checksums ----------------------------------------------------------------
const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
async function digest(bytes) {
  return hex(await crypto.subtle.digest('SHA-256', bytes));
}
const text = (t) => new TextEncoder().encode(t);
const cache = new Map();
async function sumOf(path) {
  const { id } = await F.stat(path);
  const key = `${id.dev}:${id.ino}:${id.size}:${id.mtime}`;
  if (!cache.has(key)) cache.set(key, await digest(await F.readFile(path)));
  return cache.get(key);
}
/** Relative path → checksum of every file under the fixture (the web view's own data left out). */
async function sums(dir = root, rel = '', out = {}) {
  for (const e of await F.readDir(dir)) {
    const r = rel ? `${rel}/${e.name}` : e.name;
    if (r === 'webview-disk') continue;
    if (e.isDirectory) await sums(`${dir}/${e.name}`, r, out);
    else out[r] = await sumOf(`${dir}/${e.name}`);
  }
  return out;
}
const sorted = (o) => Object.fromEntries(Object.entries(o).sort(([a], [b]) => (a < b ? -1 : 1)));
/**
 * `before` with the row's changes: null removes, {from} moves, {text} writes,
 * {checked} keeps what is there now (the row checked its bytes itself).
 */
async function changed(before, after, changes) {
  const out = { ...before };
  for (const v of Object.values(changes)) if (v && v.from) delete out[v.from];
  for (const [k, v] of Object.entries(changes)) {
    if (v === null) delete out[k];
    else if (v.from) out[k] = before[v.from];
    else if (v.checked) out[k] = after[k];
    else out[k] = await digest(text(v.text));
  }
  return sorted(out);
}

// ---- helpers ------------------------------------------------------------------
const outcome = (p) => p.then((value) => ({ ok: true, value }), (e) => ({ ok: false, message: e instanceof Error ? e.message : String(e) }));

/**
 * Starts `start` and runs `act` once a file of this process on its way to
 * the disk folder holds its first bytes but is not whole: the copy is running.
 */
async function whileCopying(start, act) {
  const fds = '/proc/self/fd';
  const known = new Set((await F.readDir(fds)).map((e) => e.name));
  let finished = false;
  const task = outcome(start()).finally(() => (finished = true));
  let acted = false;
  while (!finished && !acted) {
    for (const e of await F.readDir(fds)) {
      if (known.has(e.name)) continue;
      try {
        const st = await F.stat(`${fds}/${e.name}`);
        if (st.isFile && st.size > 0 && st.size < BIG) {
          await act();
          acted = true;
          break;
        }
      } catch {
        // closed meanwhile
      }
    }
  }
  return { acted, result: await task };
}

const dataDir = (await B.historyFilePath()).replace(/\/[^/]+$/, '');
// The page reaches nothing in its data folder but its own records: the disk
// is filled through a file at the name of a history kept aside.
const filler = `${dataDir}/rename-history.unreadable-filler.json`;
async function fillDisk() {
  const h = await F.open(filler, { write: true, create: true });
  try {
    for (let i = 0; i < 64; i++) await h.write(new Uint8Array(1 << 20));
  } catch {
    // full
  } finally {
    await h.close();
  }
}
const freeDisk = () => F.remove(filler);
const journal = await B.journalFilePath();

function windowState(items, history = []) {
  const s = { items, history, status: '' };
  const common = {
    applyingRef: { current: false },
    setApplying() {},
    setItems: (u) => (s.items = typeof u === 'function' ? u(s.items) : u),
    setRenameHistory: (u) => (s.history = typeof u === 'function' ? u(s.history) : u),
    setStatusText: (t) => (s.status = t),
    migrateFaceCache() {},
  };
  s.apply = (names, writeXmp = false) =>
    B.handleApply({
      ...common,
      items: s.items,
      finalNames: s.items.map((it) => names[it.name] ?? ''),
      renameHistory: s.history,
      writeXmp,
      renameStats: 0,
      isPreviewMode: false,
      setApplyingPath() {},
      setRenameStats() {},
      saveStats() {},
    });
  s.undo = () => B.handleUndo({ ...common, renameHistory: s.history });
  return s;
}
const rowOf = (path, suggested = '') => {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return { path, name, ext: name.slice(name.lastIndexOf('.') + 1), suggested, summary: '', gps: '', status: 'done' };
};
const plain = (list) => list.map(({ from, to }) => ({ from, to }));
const reset = async () => {
  await B.saveHistory([]);
  await B.clearJournal();
};

// ---- the faults ----------------------------------------------------------------
const rows = [
  {
    fault: 'a source written to during a copy across devices keeps its new bytes; the copy is dropped',
    async run() {
      const src = `${far}/big1.bin`;
      const { acted, result } = await whileCopying(() => B.renameSafely(src, `${disk}/big1.bin`), () => F.writeTextFile(src, 'appended', { append: true }));
      T.check('the source was written to while the copy ran', acted);
      T.eq('refused', result, { ok: false, message: B.MSG_SOURCE_CHANGED });
      T.eq('the old bytes are all there', await digest(await F.readFileRange(src, 0, BIG)), this.before['far/big1.bin']);
      T.eq('followed by the new ones', new TextDecoder().decode(await F.readFileRange(src, BIG, 64)), 'appended');
      return { 'far/big1.bin': { checked: true } };
    },
  },
  {
    fault: 'a file that appears at the target while a copy runs survives; the copy takes the next suffix',
    async run() {
      const to = `${disk}/big2.bin`;
      const { acted, result } = await whileCopying(() => B.renameSafely(`${far}/big2.bin`, to), () => F.writeTextFile(to, 'theirs'));
      T.check('the file appeared while the copy ran', acted);
      T.eq('moved beside it', result, { ok: true, value: `${disk}/big2-01.bin` });
      return { 'disk/big2.bin': { text: 'theirs' }, 'disk/big2-01.bin': { from: 'far/big2.bin' } };
    },
  },
  {
    fault: 'a rename the system refuses (an immutable file) fails at once with the reason; nothing is copied',
    async run() {
      const r = await outcome(B.renameSafely(`${disk}/locked/锁住.jpg`, `${disk}/locked/钥匙.jpg`));
      T.eq('reason', r, { ok: false, message: '无法改名（系统不允许，文件可能被锁定或设为不可更改），原件未改动' });
      return {};
    },
  },
  {
    fault: 'a name over the file system limit fails at once with the reason; nothing is copied',
    async run() {
      const r = await outcome(B.renameSafely(`${disk}/a.jpg`, `${disk}/${'山'.repeat(90)}.jpg`));
      T.eq('reason', r, { ok: false, message: '无法改名（名字太长，超出了系统允许的长度），原件未改动' });
      return {};
    },
  },
  {
    fault: 'a target created between the check and the rename takes the next suffix',
    async run() {
      const real = B.shellRenameFs.rename;
      let first = true;
      B.setRenameFs({
        async rename(from, to, o) {
          if (first) await F.writeTextFile(to, 'appeared');
          first = false;
          return real(from, to, o);
        },
      });
      try {
        T.eq('suffixed', await outcome(B.renameSafely(`${disk}/b.jpg`, `${disk}/海.jpg`)), { ok: true, value: `${disk}/海-01.jpg` });
      } finally {
        B.setRenameFs(null);
      }
      return { 'disk/海.jpg': { text: 'appeared' }, 'disk/海-01.jpg': { from: 'disk/b.jpg' } };
    },
  },
  {
    fault: 'undo in a read-only folder says what it did not restore and keeps every entry',
    async run() {
      await reset();
      const history = [
        { from: `${ro}/a.jpg`, to: `${ro}/甲.jpg` },
        { from: `${ro}/b.jpg`, to: `${ro}/乙.jpg` },
      ];
      const s = windowState([], history);
      await s.undo();
      T.eq(
        'status',
        s.status,
        '没有文件恢复原名 · 有 2 个没恢复：2 个所在的磁盘是只读的（如「乙.jpg」→「b.jpg」）。为免覆盖或搬错文件，它们保留现在的名字，仍记在历史里，处理好后可再点「恢复原名」',
      );
      T.eq('kept in the window', s.history, history);
      T.eq('kept on disk', await B.loadHistory(), history);
      return {};
    },
  },
  {
    fault: 'undo after a hand rename moves neither the renamed file nor the one now under its name',
    async run() {
      await reset();
      const s = windowState([rowOf(`${disk}/c.jpg`, '丙')]);
      await s.apply({ 'c.jpg': '丙' });
      await F.rename(`${disk}/丙.jpg`, `${disk}/手改.jpg`);
      await F.writeTextFile(`${disk}/丙.jpg`, 'another');
      await s.undo();
      T.eq(
        'status',
        s.status,
        '没有文件恢复原名 · 有 1 个没恢复：1 个改名后的文件已被换掉或改动过（如「丙.jpg」→「c.jpg」）。为免覆盖或搬错文件，它们保留现在的名字，仍记在历史里，处理好后可再点「恢复原名」',
      );
      T.eq('kept', plain(await B.loadHistory()), [{ from: `${disk}/c.jpg`, to: `${disk}/丙.jpg` }]);
      return { 'disk/手改.jpg': { from: 'disk/c.jpg' }, 'disk/丙.jpg': { text: 'another' } };
    },
  },
  {
    fault: 'a history file that cannot be read is kept aside, the user told, nothing written over it',
    async run() {
      await reset();
      const torn = '[\n  {\n    "from": "/x/1.jpg",\n    "to": "/x/日';
      await F.writeTextFile(await B.historyFilePath(), torn);
      const { entries, notice } = await B.loadHistoryReport();
      T.eq('loads empty', entries, []);
      const aside = /「(rename-history\.unreadable-[^」]+\.json)」/.exec(notice ?? '')?.slice(1) ?? [];
      T.eq('one file aside, the history moved away', [aside.length, await F.exists(await B.historyFilePath())], [1, false]);
      T.eq('kept whole', await F.readTextFile(`${dataDir}/${aside[0]}`), torn);
      T.check('the user is told where', notice === `改名历史文件读不出来（内容不完整或不是改名记录），已原样另存为「${aside[0]}」（在程序数据文件夹里），没有覆盖它；其中记下的改名暂时不能一键恢复`, notice);
      const s = windowState([rowOf(`${disk}/IMG_1.jpg`, '晨')]);
      await s.apply({ 'IMG_1.jpg': '晨' });
      T.eq('kept whole after an apply', await F.readTextFile(`${dataDir}/${aside[0]}`), torn);
      await F.remove(`${dataDir}/${aside[0]}`);
      return { 'disk/晨.jpg': { from: 'disk/IMG_1.jpg' } };
    },
  },
  {
    fault: 'an existing sidecar of another program is left alone and counted as not written',
    async run() {
      await reset();
      const s = windowState([rowOf(`${disk}/e.jpg`, '日落')]);
      await s.apply({ 'e.jpg': '日落' }, true);
      T.check('no sidecar note', /^已应用 1 个新名称 · 累计已整理 1 个文件$/.test(s.status), s.status);
      return { 'disk/日落.jpg': { from: 'disk/e.jpg' } };
    },
  },
  {
    fault: 'a name of 86 Chinese characters is cut to fit with its extension and a suffix',
    async run() {
      await reset();
      const long = '山'.repeat(86);
      const s = windowState([rowOf(`${disk}/IMG_2.jpg`, long), rowOf(`${disk}/IMG_3.jpg`, long)]);
      const names = B.finalNames(s.items, { presetId: 'general', fields: ['subject'], separator: '_', dateFormat: 'YYYY-MM-DD' });
      await s.apply({ 'IMG_2.jpg': names[0], 'IMG_3.jpg': names[1] });
      T.eq('status', s.status, '已应用 2 个新名称 · 累计已整理 2 个文件');
      const cut = '山'.repeat(82);
      return { [`disk/${cut}.jpg`]: { from: 'disk/IMG_2.jpg' }, [`disk/${cut}-01.jpg`]: { from: 'disk/IMG_3.jpg' } };
    },
  },
  {
    fault: 'a full disk during a journal append: the part written is cut back, the next record stands whole',
    async run() {
      await reset();
      await F.writeTextFile(journal, '\n'.repeat(4096 - 40));
      await fillDisk();
      const size = (await F.stat(journal)).size;
      const s = windowState([rowOf(`${disk}/d.jpg`, '丁')]);
      await s.apply({ 'd.jpg': '丁' });
      T.check('stopped before the file moved', s.status.startsWith('应用失败：写入改名记录失败：磁盘空间不足'), s.status);
      T.eq('nothing of the record left', (await F.stat(journal)).size, size);
      await freeDisk();
      // The next apply breaks off after its rename (a crash): the record is all there is.
      await B.applyRenames([{ from: `${disk}/d.jpg`, to: `${disk}/丁.jpg` }], () => {}, () => {}, journal);
      T.eq('found at the next start', plain((await B.loadHistoryReport()).entries), [{ from: `${disk}/d.jpg`, to: `${disk}/丁.jpg` }]);
      return { 'disk/丁.jpg': { from: 'disk/d.jpg' } };
    },
  },
  {
    fault: 'a full disk during the history save is reported; after a restart undo moves no unrelated file',
    async run() {
      await reset();
      await F.writeTextFile(journal, '\n'.repeat(4096 - 1500));
      await fillDisk();
      const s = windowState([rowOf(`${disk}/a.jpg`, '甲')]);
      await s.apply({ 'a.jpg': '甲' });
      T.eq('apply reports it', s.status, '已应用 1 个新名称 · 累计已整理 1 个文件 · 注意：改名历史没存上（磁盘空间不足）');
      await s.undo();
      T.eq('undo reports it', s.status, '已恢复原名 · 注意：改名历史没存上（磁盘空间不足）');
      await freeDisk();
      const { entries } = await B.loadHistoryReport();
      T.eq('the undone rename comes back from the record', plain(entries), [{ from: `${disk}/a.jpg`, to: `${disk}/甲.jpg` }]);
      await F.writeTextFile(`${disk}/甲.jpg`, 'unrelated');
      const again = windowState([], entries);
      await again.undo();
      T.eq('nothing to do', again.status, '已恢复原名');
      return { 'disk/甲.jpg': { text: 'unrelated' } };
    },
  },
];

let fsReady = true;
try {
  await F.exists(root);
} catch (e) {
  fsReady = false;
  T.check('the shell answers fs calls', false, String(e));
}
if (fsReady) {
  for (const row of rows) {
    await T.test(row.fault, async () => {
      row.before = sorted(await sums());
      const changes = await row.run();
      const after = sorted(await sums());
      T.eq(`${row.fault}: every file`, after, await changed(row.before, after, changes));
    });
  }
}
await T.done();
