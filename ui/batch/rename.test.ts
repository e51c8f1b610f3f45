import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { installNodeBridge } from '../../tests/ui-support/nodeBridge';
import { makeFiles, tempDir } from '../../tests/ui-support/files';
import type { FileItem } from './types';
import type { HistoryEntry } from './history';
import { fileRow } from '../../tests/ui-support/batch';

let r: typeof import('./rename');
let h: typeof import('./history');
let a: typeof import('./apply');
const appData = tempDir('rename-appdata');

beforeAll(async () => {
  installNodeBridge({ appDir: appData });
  r = await import('./rename');
  h = await import('./history');
  a = await import('./apply');
});

afterEach(() => r.setRenameFs(null));

const content = (p: string) => readFileSync(p, 'utf8');
const ls = (d: string) => readdirSync(d).sort();

describe('rename engine', () => {
  it('targetPathFor keeps the extension and its case, and the folder', () => {
    const cases: [string, string, string][] = [
      ['/p/IMG.JPG', '日落', '/p/日落.JPG'],
      ['/p.d/README', '说明', '/p.d/说明'],
      ['/p/a.tar.gz', 'x', '/p/x.gz'],
      // A backslash is part of the name (here GBK 運's second byte), not a separator.
      [`/p/${String.fromCodePoint(0x10ffdf)}\\a.jpg`, 'x', '/p/x.jpg'],
    ];
    for (const [path, stem, want] of cases) expect(r.targetPathFor(path, stem)).toBe(want);
  });

  it('gives a name taken outside the batch the first free suffix, and fails after 99', async () => {
    const d = tempDir('taken');
    makeFiles(d, ['src1.jpg', 'src2.jpg', 'src3', 'IMG.jpg', 'IMG-01.jpg', '.profile', '.profile-01']);
    expect(await r.renameSafely(join(d, 'src1.jpg'), join(d, 'IMG.jpg'))).toBe(join(d, 'IMG-02.jpg'));
    expect(content(join(d, 'IMG.jpg'))).toBe('IMG.jpg');
    expect(content(join(d, 'IMG-02.jpg'))).toBe('src1.jpg');
    expect(await r.renameSafely(join(d, 'src3'), join(d, '.profile'))).toBe(join(d, '.profile-02'));

    makeFiles(d, Array.from({ length: 99 }, (_, i) => `full-${String(i + 1).padStart(2, '0')}.jpg`).concat(['full.jpg']));
    await expect(r.renameSafely(join(d, 'src2.jpg'), join(d, 'full.jpg'))).rejects.toThrow('重名太多，无法为「full.jpg」找到可用名称（已试 -01 至 -99）');
    expect(content(join(d, 'src2.jpg'))).toBe('src2.jpg');
  });

  it('swaps two names: A takes B-01, B takes the freed name of A', async () => {
    const d = tempDir('swap');
    makeFiles(d, ['A.jpg', 'B.jpg']);
    const errors: unknown[] = [];
    const done = await applyAll([
      { from: join(d, 'A.jpg'), to: join(d, 'B.jpg') },
      { from: join(d, 'B.jpg'), to: join(d, 'A.jpg') },
    ], errors);
    expect(errors).toEqual([]);
    expect(plain(done)).toEqual([
      { from: join(d, 'A.jpg'), to: join(d, 'B-01.jpg') },
      { from: join(d, 'B.jpg'), to: join(d, 'A.jpg') },
    ]);
    expect([content(join(d, 'B-01.jpg')), content(join(d, 'A.jpg'))]).toEqual(['A.jpg', 'B.jpg']);
  });

  it('hands out one name once per run, compared without case', async () => {
    const d = tempDir('run');
    makeFiles(d, ['1.jpg', '2.jpg', '3.JPG']);
    const done = await applyAll([
      { from: join(d, '1.jpg'), to: join(d, '海.jpg') },
      { from: join(d, '2.jpg'), to: join(d, '海.jpg') },
      { from: join(d, '3.JPG'), to: join(d, '海.JPG') },
    ]);
    expect(done.map((e) => e.to)).toEqual([join(d, '海.jpg'), join(d, '海-01.jpg'), join(d, '海-02.JPG')]);
  });

  it('renames case-only without a suffix, and suffixes when another file holds the other spelling', async () => {
    const d = tempDir('case');
    makeFiles(d, ['IMG.jpg']);
    expect(await r.renameSafely(join(d, 'IMG.jpg'), join(d, 'img.jpg'))).toBe(join(d, 'img.jpg'));
    expect(ls(d)).toEqual(['img.jpg']);

    const e = tempDir('case2');
    makeFiles(e, ['Photo.jpg', 'photo.jpg']);
    expect(await r.renameSafely(join(e, 'Photo.jpg'), join(e, 'photo.jpg'))).toBe(join(e, 'photo-01.jpg'));
    expect(content(join(e, 'photo.jpg'))).toBe('photo.jpg');
    expect(content(join(e, 'photo-01.jpg'))).toBe('Photo.jpg');
    expect(ls(e)).toEqual(['photo-01.jpg', 'photo.jpg']);
  });

  it('a file already at its final path stays and counts', async () => {
    const d = tempDir('same');
    makeFiles(d, ['x.jpg']);
    expect(await r.renameSafely(join(d, 'x.jpg'), join(d, 'x.jpg'))).toBe(join(d, 'x.jpg'));
    expect(ls(d)).toEqual(['x.jpg']);
  });

  it('a file an earlier apply suffixed keeps its name when applied again; a freed name still takes it back', async () => {
    const d = tempDir('again');
    // Outside the batch: IMG.jpg, 海.jpg and 海-01.jpg. In it: a, b, c, e.
    makeFiles(d, ['IMG.jpg', '海.jpg', '海-01.jpg', 'a.jpg', 'b.jpg', 'c.jpg', 'e.jpg']);
    const wanted = (paths: string[]) => paths.map((from, i) => ({ from, to: join(d, ['IMG.jpg', '海.jpg', '湖.jpg', '湖.jpg'][i]) }));
    const first = await applyAll(wanted(['a.jpg', 'b.jpg', 'c.jpg', 'e.jpg'].map((n) => join(d, n))));
    const placed = first.map((e) => e.to);
    expect(placed).toEqual(['IMG-01.jpg', '海-02.jpg', '湖.jpg', '湖-01.jpg'].map((n) => join(d, n)));
    const onDisk = Object.fromEntries(ls(d).map((n) => [n, content(join(d, n))]));
    for (let round = 2; round <= 3; round++) {
      const errors: unknown[] = [];
      const again = await applyAll(wanted(placed), errors);
      expect(errors, `round ${round}`).toEqual([]);
      // Every file is where it was: each rename lands on its own path.
      expect(plain(again), `round ${round}`).toEqual(placed.map((p) => ({ from: p, to: p })));
      expect(Object.fromEntries(ls(d).map((n) => [n, content(join(d, n))])), `round ${round}`).toEqual(onDisk);
    }
    // Once the taken name is free, the file takes it.
    rmSync(join(d, 'IMG.jpg'));
    expect(plain(await applyAll(wanted(placed).slice(0, 1)))).toEqual([{ from: join(d, 'IMG-01.jpg'), to: join(d, 'IMG.jpg') }]);
    expect(content(join(d, 'IMG.jpg'))).toBe('a.jpg');
  });

  it('copies only across devices, drops a copy whose source changed, and words each failure', async () => {
    const shm = '/dev/shm';
    const d = tempDir('fallback');
    const far = mkdtempSync(join(existsSync(shm) ? shm : d, 'sorvio-far-'));
    const fail = (text: string) => async () => Promise.reject(text);
    type Row = { what: string; fs?: Partial<import('./rename').RenameFs>; error?: string; after: Record<string, string>; copies: number };
    const rows: Row[] = [
      { what: 'another device: copied, the original removed', after: { far: 'a.jpg' }, copies: 1 },
      { what: 'refused for lack of permission: no copy', fs: { rename: fail('重命名失败：Operation not permitted [EPERM]') }, error: '无法改名（系统不允许，文件可能被锁定或设为不可更改），原件未改动', after: { src: 'a.jpg' }, copies: 0 },
      { what: 'a name too long: no copy', fs: { rename: fail('重命名失败：File name too long [ENAMETOOLONG]') }, error: '无法改名（名字太长，超出了系统允许的长度），原件未改动', after: { src: 'a.jpg' }, copies: 0 },
      { what: 'the copy fails', fs: { copyFile: fail('复制文件失败：No space left on device [ENOSPC]') }, error: '无法复制文件（磁盘空间不足），原件未改动', after: { src: 'a.jpg' }, copies: 1 },
      { what: 'the source changes while copied', fs: { copyFile: fail('复制文件失败：File changed meanwhile [ECHANGED]') }, error: r.MSG_SOURCE_CHANGED, after: { src: 'a.jpg' }, copies: 1 },
      { what: 'the original cannot be removed', fs: { remove: fail('删除失败：Device or resource busy [EBUSY]') }, error: '已复制到目标文件夹，但删不掉原件（文件正被占用）—— 请关闭占用的程序（如资源管理器预览窗格、看图软件）后手动删除原文件', after: { src: 'a.jpg', far: 'a.jpg' }, copies: 1 },
    ];
    // Written to between the copy and the removal: the new bytes stay, the copy goes.
    rows.push({
      what: 'the source changes after the copy',
      fs: { copyFile: async (from, to) => { const ids = await shellRenameFs().copyFile(from, to); writeFileSync(from, 'a.jpg + new'); return ids; } },
      error: r.MSG_SOURCE_CHANGED,
      after: { src: 'a.jpg + new' },
      copies: 1,
    });
    for (const row of rows) {
      const src = join(d, 'a.jpg');
      const to = join(far, 'a.jpg');
      rmSync(to, { force: true });
      writeFileSync(src, 'a.jpg');
      let copies = 0;
      const base = shellRenameFs();
      r.setRenameFs({
        ...row.fs,
        copyFile: async (from, dest) => {
          copies++;
          return (row.fs?.copyFile ?? base.copyFile)(from, dest);
        },
      });
      const run = r.moveFile(src, to);
      if (row.error) await expect(run, row.what).rejects.toThrow(row.error);
      else await run;
      const now = Object.fromEntries(
        [['src', src], ['far', to]].filter(([, p]) => existsSync(p)).map(([k, p]) => [k, content(p)]),
      );
      expect([row.what, now, copies]).toEqual([row.what, row.after, existsSync(shm) ? row.copies : 0]);
      r.setRenameFs(null);
    }
    expect(ls(far).filter((n) => n !== 'a.jpg')).toEqual([]);
    rmSync(far, { recursive: true, force: true });
  });

  it('says each known reason once, inside the one pair of brackets of its message', async () => {
    const { REASONS } = await import('../shell/fs');
    const d = tempDir('reasons');
    for (const [code, reason] of Object.entries(REASONS)) {
      if (code === 'EEXIST' || code === 'EXDEV' || code === 'ECHANGED') continue;
      writeFileSync(join(d, 'a.jpg'), 'a');
      r.setRenameFs({ rename: async () => Promise.reject(`重命名失败：whatever [${code}]`) });
      const message = await r.moveFile(join(d, 'a.jpg'), join(d, 'b.jpg')).then(() => '', (e: Error) => e.message);
      expect(message, code).toBe(`无法改名（${reason}），原件未改动`);
      expect(message.match(/[（(]/gu)?.length, code).toBe(1);
    }
  });

  it('a name taken between the check and the move takes the next free suffix', async () => {
    const d = tempDir('race');
    makeFiles(d, ['a.jpg']);
    let first = true;
    const base = shellRenameFs();
    r.setRenameFs({
      rename: async (from, to, o) => {
        if (first) writeFileSync(to, 'appeared');
        first = false;
        return base.rename(from, to, o);
      },
    });
    expect(await r.renameSafely(join(d, 'a.jpg'), join(d, '海.jpg'))).toBe(join(d, '海-01.jpg'));
    expect(Object.fromEntries(ls(d).map((n) => [n, content(join(d, n))]))).toEqual({ '海.jpg': 'appeared', '海-01.jpg': 'a.jpg' });
  });

  it('cuts a final name at a character boundary so that it, its extension and "-99" fit in 255 bytes', () => {
    const long = '山'.repeat(86);
    const rows = [
      row('/p/IMG_1.HEIC', { suggested: long, pairId: 'p1', pairMain: true }),
      row('/p/IMG_1.jpeg', { suggested: long, pairId: 'p1', pairMain: false }),
      row('/p/b.jpg', { suggested: 'x' }),
      row('/p/c.jpg', { suggested: `${'a'.repeat(246)}😀😀` }),
      row('/p/d.jpg', { suggested: `${'好'.repeat(82)} ..${'b'.repeat(20)}` }),
    ];
    const wanted = a.wantedRenames(rows, rows.map((it) => it.suggested));
    const names = wanted.map((e) => e.to.slice(3));
    expect(names).toEqual([`${'山'.repeat(82)}.HEIC`, `${'山'.repeat(82)}.jpeg`, 'x.jpg', `${'a'.repeat(246)}.jpg`, `${'好'.repeat(82)}.jpg`]);
    for (const n of names) expect(Buffer.byteLength(n.replace(/(\.[^.]+)$/, '-99$1'))).toBeLessThanOrEqual(255);
  });

  it('undo brings back renames and later moves into sub-folders, newest first', async () => {
    const d = tempDir('undo');
    makeFiles(d, ['1.jpg', '2.png']);
    const history = await applyAll([
      { from: join(d, '1.jpg'), to: join(d, '海.jpg') },
      { from: join(d, '2.png'), to: join(d, '山.png') },
    ]);
    mkdirSync(join(d, 'JPG'));
    history.push({ from: join(d, '海.jpg'), to: await r.renameSafely(join(d, '海.jpg'), join(d, 'JPG', '海.jpg')) });
    const res = await r.undoRenames(history);
    expect([res.notRestored, res.kept]).toEqual([[], []]);
    expect(res.restored).toHaveLength(3);
    expect(ls(d)).toEqual(['1.jpg', '2.png', 'JPG']);
    expect(ls(join(d, 'JPG'))).toEqual([]);
  });

  it('undo never replaces a file now at an old path, nor moves that file along the chain', async () => {
    const d = tempDir('undo-blocked');
    makeFiles(d, ['1.jpg', '2.jpg']);
    const history = await applyAll([
      { from: join(d, '1.jpg'), to: join(d, '甲.jpg') },
      { from: join(d, '2.jpg'), to: join(d, '乙.jpg') },
    ]);
    history.push({ from: join(d, '甲.jpg'), to: await r.renameSafely(join(d, '甲.jpg'), join(d, '丙.jpg')) });
    writeFileSync(join(d, '甲.jpg'), 'stranger');
    writeFileSync(join(d, '2.jpg'), 'new 2');
    const res = await r.undoRenames(history);
    expect(res.notRestored.map((n) => [n.entry.to, n.reason])).toEqual([
      [join(d, '丙.jpg'), 'taken'],
      [join(d, '乙.jpg'), 'taken'],
    ]);
    expect(res.kept).toEqual(history);
    expect(res.restored).toEqual([]);
    expect(Object.fromEntries(ls(d).map((n) => [n, content(join(d, n))]))).toEqual({
      '甲.jpg': 'stranger',
      '丙.jpg': '1.jpg',
      '乙.jpg': '2.jpg',
      '2.jpg': 'new 2',
    });
  });

  it('undo moves only the file each entry renamed and keeps every entry it did not restore', async () => {
    type Row = { what: string; meddle: (d: string) => void; reason: string | null; after: Record<string, string> };
    const rows: Row[] = [
      { what: 'untouched', meddle: () => {}, reason: null, after: { 'a.jpg': 'a.jpg' } },
      { what: 'a new file took the renamed name', meddle: (d) => (rmSync(join(d, '甲.jpg')), writeFileSync(join(d, '甲.jpg'), 'new')), reason: 'changed', after: { '甲.jpg': 'new' } },
      {
        what: 'the user renamed it by hand and put another file there',
        meddle: (d) => (renameSync(join(d, '甲.jpg'), join(d, 'mine.jpg')), writeFileSync(join(d, '甲.jpg'), 'other')),
        reason: 'changed',
        after: { '甲.jpg': 'other', 'mine.jpg': 'a.jpg' },
      },
      { what: 'edited since', meddle: (d) => writeFileSync(join(d, '甲.jpg'), 'a.jpg edited'), reason: 'changed', after: { '甲.jpg': 'a.jpg edited' } },
      { what: 'gone', meddle: (d) => rmSync(join(d, '甲.jpg')), reason: 'missing', after: {} },
      { what: 'already back', meddle: (d) => renameSync(join(d, '甲.jpg'), join(d, 'a.jpg')), reason: null, after: { 'a.jpg': 'a.jpg' } },
      { what: 'old name taken', meddle: (d) => writeFileSync(join(d, 'a.jpg'), 'taken'), reason: 'taken', after: { 'a.jpg': 'taken', '甲.jpg': 'a.jpg' } },
    ];
    for (const row of rows) {
      const d = tempDir('undo-id');
      makeFiles(d, ['a.jpg']);
      const history = await applyAll([{ from: join(d, 'a.jpg'), to: join(d, '甲.jpg') }]);
      row.meddle(d);
      const res = await r.undoRenames(history);
      const got = { reasons: res.notRestored.map((n) => n.reason), kept: res.kept.length, files: Object.fromEntries(ls(d).map((n) => [n, content(join(d, n))])) };
      expect(got, row.what).toEqual({ reasons: row.reason ? [row.reason] : [], kept: row.reason ? 1 : 0, files: row.after });
    }
  });

  it('undo reports a failure in plain words and keeps the entry', async () => {
    const d = tempDir('undo-fail');
    makeFiles(d, ['a.jpg']);
    const history = await applyAll([{ from: join(d, 'a.jpg'), to: join(d, '甲.jpg') }]);
    r.setRenameFs({ rename: async () => Promise.reject('重命名失败：Read-only file system [EROFS]') });
    const res = await r.undoRenames(history);
    expect(res.notRestored).toEqual([{ entry: history[0], reason: 'failed', detail: '所在的磁盘是只读的' }]);
    expect(a.undoStatus(0, res.notRestored)).toBe(
      '没有文件恢复原名 · 有 1 个没恢复：1 个所在的磁盘是只读的（如「甲.jpg」→「a.jpg」）。为免覆盖或搬错文件，它们保留现在的名字，仍记在历史里，处理好后可再点「恢复原名」',
    );
  });

  it('a run killed after N renames keeps their record: reloaded from disk, undo restores all of them', async () => {
    const d = tempDir('killed');
    const names = Array.from({ length: 6 }, (_, i) => `IMG_${i}.jpg`);
    makeFiles(d, names);
    const wanted = names.map((n, i) => ({ from: join(d, n), to: join(d, `名字${i}.jpg`) }));
    await h.saveHistory([]);
    const N = 4;
    await expect(
      r.applyRenames(
        wanted,
        () => {},
        (_e, i) => {
          if (i === N) throw new Error('进程被结束');
        },
        await h.journalFilePath(),
      ),
    ).rejects.toThrow('进程被结束');
    expect(ls(d)).toEqual(['IMG_4.jpg', 'IMG_5.jpg', '名字0.jpg', '名字1.jpg', '名字2.jpg', '名字3.jpg']);
    const reloaded = await h.loadHistory();
    expect(plain(reloaded)).toEqual(wanted.slice(0, N));
    expect(reloaded.every((e) => e.id)).toBe(true);
    await r.undoRenames(reloaded);
    expect(ls(d)).toEqual([...names].sort());
  });

  it('a record that cannot be written stops the run before the file moves', async () => {
    const d = tempDir('norecord');
    makeFiles(d, ['a.jpg', 'b.jpg']);
    const journal = join(d, 'records', 'journal');
    mkdirSync(join(d, 'records'));
    const base = shellRenameFs();
    let calls = 0;
    r.setRenameFs({
      rename: async (from, to, o) => {
        // The record folder vanishes before the second rename.
        if (++calls === 2) rmSync(join(d, 'records'), { recursive: true });
        return base.rename(from, to, o);
      },
    });
    const errors: unknown[] = [];
    await expect(
      r.applyRenames([{ from: join(d, 'a.jpg'), to: join(d, 'x.jpg') }, { from: join(d, 'b.jpg'), to: join(d, 'y.jpg') }], (_e, err) => errors.push(err), () => {}, journal),
    ).rejects.toThrow(/^写入改名记录失败：找不到这个文件/);
    expect(errors).toEqual([]);
    expect(ls(d)).toEqual(['b.jpg', 'x.jpg']);
  });
});

const plain = (list: readonly HistoryEntry[]) => list.map(({ from, to }) => ({ from, to }));
const shellRenameFs = () => r.shellRenameFs;

async function applyAll(list: HistoryEntry[], errors: unknown[] = []): Promise<HistoryEntry[]> {
  return r.applyRenames(list, (_e, err) => errors.push(err), () => {});
}

// A window's worth of state for the apply and undo handlers.
function windowState(items: FileItem[], over: Partial<import('./apply').ApplyContext> = {}) {
  const s = {
    items,
    history: [] as HistoryEntry[],
    stats: 0,
    status: [] as string[],
    applying: [] as boolean[],
    paths: [] as (string | null)[],
    migrated: [] as HistoryEntry[][],
    saved: [] as number[],
  };
  const apply = (template: (it: FileItem) => string, extra: Partial<import('./apply').ApplyContext> = {}) =>
    a.handleApply({
      items: s.items,
      finalNames: s.items.map((it) => (it.suggested ? template(it) : '')),
      renameHistory: s.history,
      writeXmp: false,
      renameStats: s.stats,
      isPreviewMode: false,
      applyingRef: { current: false },
      setApplying: (on) => s.applying.push(on),
      setApplyingPath: (p) => s.paths.push(p),
      setItems: (u) => (s.items = typeof u === 'function' ? u(s.items) : u),
      setRenameHistory: (u) => (s.history = typeof u === 'function' ? u(s.history) : u),
      setRenameStats: (n) => (s.stats = n),
      setStatusText: (t) => s.status.push(t),
      migrateFaceCache: (p) => s.migrated.push(p),
      saveStats: (n) => s.saved.push(n),
      ...over,
      ...extra,
    });
  const undo = () =>
    a.handleUndo({
      renameHistory: s.history,
      applyingRef: { current: false },
      setApplying: (on) => s.applying.push(on),
      setItems: (u) => (s.items = typeof u === 'function' ? u(s.items) : u),
      setRenameHistory: (u) => (s.history = typeof u === 'function' ? u(s.history) : u),
      setStatusText: (t) => s.status.push(t),
      migrateFaceCache: (p) => s.migrated.push(p),
    });
  return { s, apply, undo };
}

const row = fileRow;

describe('applying names and undo', () => {
  it('applies a pair only once both of its files have their final names; other rows as before', async () => {
    const { finalNames } = await import('./template');
    const template = { presetId: 'general', fields: ['subject'], separator: '_', dateFormat: 'YYYY-MM-DD' } as import('./template').NamingTemplate;
    const d = tempDir('midrun');
    makeFiles(d, ['IMG_1.HEIC', 'IMG_1.MOV', 'DSC_2.NEF', 'DSC_2.jpg', 'c.jpg']);
    // Mid-run: the HEIC is named, its MOV gets the name when the run ends.
    const items = [
      row(join(d, 'IMG_1.HEIC'), { suggested: '日落', pairId: 'p1', pairMain: true }),
      row(join(d, 'IMG_1.MOV'), { suggested: '', status: 'pending', pairId: 'p1', pairMain: false }),
      row(join(d, 'DSC_2.NEF'), { suggested: '山', pairId: 'p2', pairMain: true }),
      row(join(d, 'DSC_2.jpg'), { suggested: '山', pairId: 'p2', pairMain: false }),
      row(join(d, 'c.jpg'), { suggested: '海' }),
    ];
    const { s } = windowState(items);
    const applyNow = () => a.handleApply({
      items: s.items, finalNames: finalNames(s.items, template), renameHistory: s.history, writeXmp: false, renameStats: 0, isPreviewMode: false,
      applyingRef: { current: false }, setApplying() {}, setApplyingPath() {},
      setItems: (u) => (s.items = typeof u === 'function' ? u(s.items) : u),
      setRenameHistory: (u) => (s.history = typeof u === 'function' ? u(s.history) : u),
      setRenameStats() {}, setStatusText: (t) => s.status.push(t), migrateFaceCache() {}, saveStats() {},
    });
    await applyNow();
    expect(ls(d)).toEqual(['IMG_1.HEIC', 'IMG_1.MOV', '山.NEF', '山.jpg', '海.jpg'].sort());
    expect(s.status.at(-1)).toMatch(/^已应用 3 个新名称/u);
    // The run ends: the MOV takes its main file's name, and the pair goes together.
    s.items = s.items.map((it) => (it.pairId === 'p1' ? { ...it, suggested: '日落', status: 'done' as const } : it));
    await applyNow();
    expect(ls(d)).toEqual(['日落.HEIC', '日落.MOV', '山.NEF', '山.jpg', '海.jpg'].sort());
  });

  it('applies, records, moves rows along, writes sidecars, counts and undoes', async () => {
    const d = tempDir('apply');
    makeFiles(d, ['IMG_1.HEIC', 'IMG_1.MOV', 'b.jpg', 'c.jpg', 'skip.jpg', 'taken.jpg']);
    const items = [
      row(join(d, 'IMG_1.HEIC'), { suggested: '日落', summary: '湖面夕阳', gps: '杭州', date: '2024-09-12', pairId: 'p1', pairMain: true }),
      row(join(d, 'IMG_1.MOV'), { suggested: '日落', pairId: 'p1', pairMain: false }),
      row(join(d, 'b.jpg'), { suggested: 'taken' }),
      row(join(d, 'c.jpg'), { suggested: '山' }),
      row(join(d, 'skip.jpg')),
    ];
    const sidecars: { path: string; title: string; description?: string }[] = [];
    const { s, apply, undo } = windowState(items);
    s.stats = 95;
    await h.saveHistory([{ from: '/earlier', to: '/earlier2' }]);
    s.history = [{ from: '/earlier', to: '/earlier2' }];
    await apply((it) => it.suggested, {
      writeXmp: true,
      writeSidecar: async (path, info) => {
        if (path.endsWith('山.jpg')) throw new Error('只读');
        sidecars.push({ path, ...info });
      },
    });
    expect(ls(d)).toEqual(['skip.jpg', 'taken-01.jpg', 'taken.jpg', '山.jpg', '日落.HEIC', '日落.MOV'].sort());
    const done = [
      { from: join(d, 'IMG_1.HEIC'), to: join(d, '日落.HEIC') },
      { from: join(d, 'IMG_1.MOV'), to: join(d, '日落.MOV') },
      { from: join(d, 'b.jpg'), to: join(d, 'taken-01.jpg') },
      { from: join(d, 'c.jpg'), to: join(d, '山.jpg') },
    ];
    expect(plain(s.history)).toEqual([{ from: '/earlier', to: '/earlier2' }, ...done]);
    expect(JSON.parse(content(join(appData, 'rename-history.json')))).toEqual(s.history);
    expect(existsSync(join(appData, 'rename-history.pending'))).toBe(false);
    expect(s.items.map((it) => it.path)).toEqual([...done.map((e) => e.to), join(d, 'skip.jpg')]);
    expect(s.items[0]).toMatchObject({ name: 'IMG_1.HEIC', ext: 'HEIC', suggested: '日落', status: 'done' });
    expect(s.migrated).toEqual([done]);
    expect(s.history.slice(1).every((e) => e.id)).toBe(true);
    expect(sidecars[0]).toEqual({ path: join(d, '日落.HEIC'), title: '日落', description: '湖面夕阳 · 杭州 · 拍摄于 2024-09-12' });
    expect(sidecars.map((x) => x.description)).toEqual(['湖面夕阳 · 杭州 · 拍摄于 2024-09-12', '', '']);
    expect(s.stats).toBe(99);
    expect(s.saved).toEqual([99]);
    expect(s.status.at(-1)).toBe('已应用 4 个新名称 · 另外存了 3 份描述文件（1 份没存上） · 累计已整理 99 个文件');
    expect(s.applying).toEqual([true, false]);
    expect(s.paths.at(-1)).toBe(null);

    await undo();
    expect(ls(d)).toEqual(['IMG_1.HEIC', 'IMG_1.MOV', 'b.jpg', 'c.jpg', 'skip.jpg', 'taken.jpg']);
    expect(s.items.map((it) => [it.name, it.ext, it.suggested, it.status])).toEqual([
      ['IMG_1.HEIC', 'HEIC', '', 'pending'],
      ['IMG_1.MOV', 'MOV', '', 'pending'],
      ['b.jpg', 'jpg', '', 'pending'],
      ['c.jpg', 'jpg', '', 'pending'],
      ['skip.jpg', 'jpg', '', 'done'],
    ]);
    // The earlier entry's file is gone: it stays in the history and is reported.
    expect(s.history).toEqual([{ from: '/earlier', to: '/earlier2' }]);
    expect(JSON.parse(content(join(appData, 'rename-history.json')))).toEqual(s.history);
    expect(s.migrated.at(-1)).toEqual(done.map((e) => ({ from: e.to, to: e.from })));
    expect(s.status.at(-1)).toBe(
      '已恢复 4 个文件的原名 · 有 1 个没恢复：1 个改名后的文件找不到了（如「earlier2」→「earlier」）。为免覆盖或搬错文件，它们保留现在的名字，仍记在历史里，处理好后可再点「恢复原名」',
    );
  });

  it.each([
    [95, 10, ' · 累计已整理 105 个文件（跨过 100 个关口）'],
    [10, 30, ' · 累计已整理 40 个文件'],
    [0, 10, ' · 累计已整理 10 个文件（跨过 10 个关口）'],
  ])('counter from %i plus %i', async (before, n, note) => {
    const d = tempDir('count');
    makeFiles(d, Array.from({ length: n }, (_, i) => `${i}.jpg`));
    const { s, apply } = windowState(Array.from({ length: n }, (_, i) => row(join(d, `${i}.jpg`), { suggested: `n${i}` })));
    s.stats = before;
    await apply((it) => it.suggested);
    expect(s.status.at(-1)).toBe(`已应用 ${n} 个新名称${note}`);
  });

  it('reports partial and total failures and nothing to apply', async () => {
    const d = tempDir('fail');
    makeFiles(d, ['a.jpg']);
    const { s, apply } = windowState([row(join(d, 'a.jpg'), { suggested: '甲' }), row(join(d, 'gone.jpg'), { suggested: '乙' })]);
    await apply((it) => it.suggested);
    expect(s.status.at(-1)).toBe('已应用 1 个，失败 1 个（多为文件被看图软件/资源管理器占用，关闭后重点「应用新名称」即可补改剩余） · 累计已整理 1 个文件');

    const only = windowState([row(join(d, 'gone.jpg'), { suggested: '乙' })]);
    await only.apply((it) => it.suggested);
    expect(only.s.status.at(-1)).toBe('应用失败：无法改名（找不到这个文件，可能已被移走或删除），原件未改动');
    expect(only.s.stats).toBe(0);

    const none = windowState([row(join(d, 'a.jpg'))]);
    await none.apply(() => '');
    expect(none.s.status).toEqual(['没有可应用的名称（先生成或填写新名称）']);
    expect(none.s.applying).toEqual([]);
  });

  it('preview mode neither counts nor writes sidecars', async () => {
    const d = tempDir('preview');
    makeFiles(d, ['a.jpg']);
    let sidecars = 0;
    const { s, apply } = windowState([row(join(d, 'a.jpg'), { suggested: '甲' })], { isPreviewMode: true, writeXmp: true, writeSidecar: async () => void sidecars++ });
    await apply((it) => it.suggested);
    expect([s.stats, s.saved, sidecars]).toEqual([0, [], 0]);
    expect(s.status.at(-1)).toBe('已应用 1 个新名称 · 累计已整理 1 个文件');
  });

  it('an apply broken off mid-run keeps what it renamed; undo after a restart restores it', async () => {
    const d = tempDir('broken');
    const names = ['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg'];
    makeFiles(d, names);
    await h.saveHistory([]);
    const { s, apply } = windowState(names.map((n, i) => row(join(d, n), { suggested: `新${i}` })));
    let calls = 0;
    await apply((it) => it.suggested, {
      setApplyingPath: (p) => {
        if (p !== null && ++calls === 3) throw new Error('界面出错');
      },
    });
    expect(s.status.at(-1)).toBe('应用失败：界面出错');
    expect(s.applying).toEqual([true, false]);
    expect(ls(d)).toEqual(['c.jpg', 'd.jpg', '新0.jpg', '新1.jpg']);
    expect(s.items.map((it) => it.path.split('/').pop())).toEqual(['新0.jpg', '新1.jpg', 'c.jpg', 'd.jpg']);
    const reloaded = await h.loadHistory();
    expect(reloaded).toHaveLength(2);
    const after = windowState([]);
    after.s.history = reloaded;
    await after.undo();
    expect(ls(d)).toEqual(names);
  });

  it('undo reports files whose old name is taken and leaves their rows alone', async () => {
    const d = tempDir('undo-report');
    makeFiles(d, ['a.jpg', 'b.jpg']);
    const { s, apply, undo } = windowState([row(join(d, 'a.jpg'), { suggested: '甲' }), row(join(d, 'b.jpg'), { suggested: '乙' })]);
    await apply((it) => it.suggested);
    writeFileSync(join(d, 'a.jpg'), 'someone else');
    await undo();
    expect(s.status.at(-1)).toBe(
      '已恢复 1 个文件的原名 · 有 1 个没恢复：1 个原来的名字已被别的文件占用（如「甲.jpg」→「a.jpg」）。为免覆盖或搬错文件，它们保留现在的名字，仍记在历史里，处理好后可再点「恢复原名」',
    );
    expect(plain(s.history)).toEqual([{ from: join(d, 'a.jpg'), to: join(d, '甲.jpg') }]);
    expect(plain(await h.loadHistory())).toEqual(plain(s.history));
    expect(s.items.map((it) => it.path.split('/').pop())).toEqual(['甲.jpg', 'b.jpg']);
    expect(content(join(d, 'a.jpg'))).toBe('someone else');
    expect(s.migrated.at(-1)).toEqual([{ from: join(d, '乙.jpg'), to: join(d, 'b.jpg') }]);
  });
});

describe('a second 应用新名称 while an apply runs', () => {
  it('starts nothing: each file is renamed once and the first run alone reports and records', async () => {
    const d = tempDir('apply-twice');
    makeFiles(d, ['a.jpg', 'b.jpg']);
    // The window's one flag, shared by both clicks.
    const applyingRef = { current: false };
    const { s, apply } = windowState([row(join(d, 'a.jpg'), { suggested: '甲' }), row(join(d, 'b.jpg'), { suggested: '乙' })], { applyingRef });
    let open = () => {};
    const gate = new Promise<void>((resolve) => (open = resolve));
    const renamed: string[] = [];
    r.setRenameFs({
      rename: async (from, to, options) => {
        await gate;
        renamed.push(from);
        return r.shellRenameFs.rename(from, to, options);
      },
    });
    const first = apply((it) => it.suggested);
    await vi.waitFor(() => expect(applyingRef.current).toBe(true));
    const second = apply((it) => it.suggested);
    // 恢复原名 of an older rename, clicked meanwhile, waits its turn too.
    const undo = a.handleUndo({
      renameHistory: [{ from: join(d, 'older.jpg'), to: join(d, 'a.jpg') }],
      applyingRef,
      setApplying: (on) => s.applying.push(on),
      setItems() {},
      setRenameHistory() {},
      setStatusText: (t) => s.status.push(t),
    });
    open();
    await Promise.all([first, second, undo]);
    expect(renamed.sort()).toEqual([join(d, 'a.jpg'), join(d, 'b.jpg')]);
    expect(ls(d)).toEqual(['乙.jpg', '甲.jpg'].sort());
    expect(plain(s.history)).toEqual([
      { from: join(d, 'a.jpg'), to: join(d, '甲.jpg') },
      { from: join(d, 'b.jpg'), to: join(d, '乙.jpg') },
    ]);
    expect(s.status.filter((t) => t.startsWith('应用失败'))).toEqual([]);
    expect(s.applying).toEqual([true, false]);
    expect(applyingRef.current).toBe(false);
  });
});
