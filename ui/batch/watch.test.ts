// The folder watcher on real folders (shell fs over Node), polls driven by hand.
import { appendFileSync, mkdirSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { installNodeBridge } from '../../tests/ui-support/nodeBridge';
import { tempDir } from '../../tests/ui-support/files';
import type { FileItem } from './types';
import type { Seed } from './walk';

let wt: typeof import('./watch');
let wk: typeof import('./walk');
const made: string[] = [];

beforeAll(async () => {
  installNodeBridge({ appDir: tempDir('watch-appdata') });
  wt = await import('./watch');
  wk = await import('./walk');
});
afterAll(() => {
  for (const d of made) rmSync(d, { recursive: true, force: true });
});

function folder(files: string[] = []): string {
  const d = tempDir('watch');
  made.push(d);
  for (const f of files) put(d, f);
  return d;
}

function put(root: string, rel: string, text = rel): void {
  mkdirSync(join(root, rel, '..'), { recursive: true });
  writeFileSync(join(root, rel), text);
}

/** Timers that never fire on their own: the test polls. */
function handTimers() {
  const live = new Set<number>();
  let next = 1;
  return {
    live,
    setInterval: () => {
      live.add(next);
      return next++;
    },
    clearInterval: (t: unknown) => live.delete(t as number),
  };
}

/** A watcher over real files whose reports are collected, relative to its root. */
async function watching(root: string) {
  const reports: string[][] = [];
  const timers = handTimers();
  const watcher = new wt.FolderWatcher(
    root,
    (seeds) => reports.push(seeds.map((s) => s.path.slice(root.length + 1))),
    { walk: (r) => wk.walkFolder(r), stat: (p) => import('../shell/fs').then((f) => f.stat(p)) },
    timers,
  );
  await watcher.start();
  return { watcher, reports, timers };
}

describe('FolderWatcher', () => {
  it('adds a copied-in file after the second poll that sees it unchanged; a file still growing waits', async () => {
    const root = folder(['old.jpg', 'sub/old2.jpg']);
    const { watcher, reports, timers } = await watching(root);
    expect(timers.live.size).toBe(1);
    expect(watcher.known.size).toBe(2);

    put(root, 'sub/new.jpg');
    put(root, 'copying.mov', 'x'.repeat(10));
    await watcher.poll();
    expect(reports).toEqual([]);
    appendFileSync(join(root, 'copying.mov'), 'more bytes');
    await watcher.poll();
    expect(reports).toEqual([['sub/new.jpg']]);
    await watcher.poll();
    expect(reports).toEqual([['sub/new.jpg'], ['copying.mov']]);
    await watcher.poll();
    expect(reports).toHaveLength(2);
  });

  it('never adds a file that exists for less than one interval', async () => {
    const root = folder(['old.jpg']);
    const { watcher, reports } = await watching(root);
    put(root, 'blink.jpg');
    await watcher.poll();
    unlinkSync(join(root, 'blink.jpg'));
    await watcher.poll();
    put(root, 'blink.jpg');
    await watcher.poll();
    expect(reports).toEqual([]);
    expect([...watcher.candidates.keys()]).toEqual([join(root, 'blink.jpg')]);
  });

  it('stop and start read the folder again: files that came meanwhile count as known', async () => {
    const root = folder(['a.jpg']);
    const { watcher, reports, timers } = await watching(root);
    put(root, 'seen-once.jpg');
    await watcher.poll();
    watcher.stop();
    expect(timers.live.size).toBe(0);
    expect(watcher.candidates.size).toBe(0);
    put(root, 'while-stopped.jpg');
    await watcher.start();
    await watcher.poll();
    await watcher.poll();
    expect(reports).toEqual([]);
    put(root, 'after.jpg');
    await watcher.poll();
    await watcher.poll();
    expect(reports).toEqual([['after.jpg']]);
  });

  it('started from what an earlier watcher knew, it reports the files that came meanwhile at its first poll, once', async () => {
    const root = folder(['a.jpg', 'sub/b.txt', 'came.jpg', 'sub/came-too.png', 'growing.mov']);
    const before = new Set(['a.jpg', 'sub/b.txt', 'gone.jpg'].map((f) => join(root, f)));
    const reports: string[][] = [];
    const heard: string[][] = [];
    const watcher = new wt.FolderWatcher(
      root,
      (seeds) => reports.push(seeds.map((s) => s.path.slice(root.length + 1)).sort()),
      { walk: (r) => wk.walkFolder(r), stat: (p) => import('../shell/fs').then((f) => f.stat(p)) },
      handTimers(),
    );
    watcher.onKnown = (known) => heard.push([...known].map((p) => p.slice(root.length + 1)).sort());
    await watcher.start(wt.WATCH_INTERVAL_MS, before);
    // What is gone is not known; what came is not known yet.
    expect(heard).toEqual([['a.jpg', 'sub/b.txt']]);
    // A file still being written when the page came back waits for a poll that sees it unchanged.
    appendFileSync(join(root, 'growing.mov'), ' and more');
    await watcher.poll();
    expect(reports).toEqual([['came.jpg', 'sub/came-too.png']]);
    await watcher.poll();
    await watcher.poll();
    expect(reports).toEqual([['came.jpg', 'sub/came-too.png'], ['growing.mov']]);
    expect(heard.at(-1)).toEqual(['a.jpg', 'came.jpg', 'growing.mov', 'sub/b.txt', 'sub/came-too.png']);
    // A poll that learns nothing writes nothing.
    expect(heard).toHaveLength(3);
    watcher.stop();
  });

  it('skips a poll while the previous one still walks, and drops a walk that a stop overtook', async () => {
    let walks = 0;
    let release: (seeds: Seed[]) => void = () => {};
    const fs = {
      walk: () => {
        walks++;
        return walks === 1 ? Promise.resolve([]) : new Promise<Seed[]>((res) => (release = res));
      },
      stat: async () => ({ size: 1, mtime: null }),
    };
    const reports: Seed[][] = [];
    const watcher = new wt.FolderWatcher('/w', (s) => reports.push(s), fs, handTimers());
    await watcher.start();
    const first = watcher.poll();
    await watcher.poll();
    expect(walks).toBe(2);
    release([wk.seedOf('/w/a.jpg')]);
    await first;
    expect(watcher.candidates.size).toBe(1);

    const slow = watcher.poll();
    watcher.stop();
    release([wk.seedOf('/w/a.jpg')]);
    await slow;
    expect(reports).toEqual([]);
    expect(watcher.candidates.size).toBe(0);
  });

  it('a stop before the first walk ends cancels the start', async () => {
    let release: (seeds: Seed[]) => void = () => {};
    const timers = handTimers();
    const watcher = new wt.FolderWatcher('/w', () => {}, { walk: () => new Promise((res) => (release = res)), stat: async () => ({ size: 0, mtime: null }) }, timers);
    const started = watcher.start();
    watcher.stop();
    release([]);
    await started;
    expect(timers.live.size).toBe(0);
    expect(watcher.running).toBe(false);
  });
});

describe('a first walk that fails', () => {
  it('starts no polling, so the files already there are never reported as new', async () => {
    const root = folder(['a.jpg', 'b.jpg']);
    const timers = handTimers();
    let walks = 0;
    const reports: Seed[][] = [];
    const watcher = new wt.FolderWatcher(
      root,
      (s) => reports.push(s),
      {
        walk: (r) => (walks++ === 0 ? Promise.reject(new Error('读取文件夹失败：Input/output error [EIO]')) : wk.walkFolder(r)),
        stat: (p) => import('../shell/fs').then((f) => f.stat(p)),
      },
      timers,
    );
    await expect(watcher.start()).rejects.toThrow('EIO');
    expect([watcher.running, timers.live.size]).toEqual([false, 0]);
    await watcher.poll();
    await watcher.poll();
    expect(reports).toEqual([]);
    // A later start that can read the folder takes its files as known.
    await watcher.start();
    await watcher.poll();
    await watcher.poll();
    expect(reports).toEqual([]);
    expect(watcher.running).toBe(true);
  });
});

describe('toggleWatch', () => {
  const pending = (path: string, extra: Partial<FileItem> = {}): FileItem => ({
    ...wk.rowFromSeed(wk.seedOf(path)),
    ...extra,
  });

  function windowState(items: FileItem[], loadedRoots: string[], folderPath = loadedRoots[0] ?? '') {
    const st = { items, watcher: null as import('./watch').FolderWatcher | null, tools: [] as string[], status: [] as string[], started: Promise.resolve() };
    const timers = handTimers();
    const ctx = () => ({
      watcher: st.watcher,
      items: st.items,
      itemsRef: { get current() { return st.items; } },
      loadedRoots,
      folder: folderPath,
      setWatcher: (w: import('./watch').FolderWatcher | null) => (st.watcher = w),
      setItems: (u: FileItem[] | ((p: FileItem[]) => FileItem[])) => (st.items = typeof u === 'function' ? u(st.items) : u),
      setToolsMessage: (t: string) => st.tools.push(t),
      setStatusText: (t: string) => st.status.push(t),
      createWatcher: (root: string, onNew: (s: Seed[]) => void) => {
        const w = new wt.FolderWatcher(root, onNew, undefined, timers);
        const start = w.start.bind(w);
        w.start = (ms) => (st.started = start(ms));
        return w;
      },
    });
    return { st, ctx, timers };
  }

  it('watches the first root; a HEIC+MOV pair arriving joins as a new pair; paths the batch holds are not added again', async () => {
    const root = folder(['IMG_1.HEIC', 'IMG_1.MOV', 'moved/a.jpg']);
    const other = folder();
    const items = [
      pending(join(root, 'IMG_1.HEIC'), { pairId: 'p1', pairMain: true, suggested: '日落', status: 'done' }),
      pending(join(root, 'IMG_1.MOV'), { pairId: 'p1', pairMain: false }),
      pending(join(other, 'x.jpg')),
    ];
    const { st, ctx, timers } = windowState(items, [root + '/', other]);
    wt.toggleWatch(ctx());
    const name = root.split('/').pop();
    expect(st.tools).toEqual([`正在盯着「${name}」。之后往这个文件夹里新拷进去的照片，会自动加进待命名列表——适合边拍边传，不用每次重新选文件夹。`]);
    expect(st.status).toEqual(['监控中… 新增文件会自动加入列表']);
    const watcher = st.watcher!;
    await st.started;
    expect(timers.live.size).toBe(1);
    expect(watcher.known.size).toBe(3);

    put(root, 'IMG_2.HEIC');
    put(root, 'IMG_2.MOV');
    await watcher.poll();
    await watcher.poll();
    expect(st.status.at(-1)).toBe('监控发现 2 个新文件，已加入列表');
    expect(st.items.map((it) => [it.name, it.pairId ?? '', it.pairMain ?? ''])).toEqual([
      ['IMG_1.HEIC', 'p1', true],
      ['IMG_1.MOV', 'p1', false],
      ['x.jpg', '', ''],
      ['IMG_2.HEIC', 'p2', true],
      ['IMG_2.MOV', 'p2', false],
    ]);
    expect(st.items[0]).toMatchObject({ suggested: '日落', status: 'done' });
    expect(st.items[3]).toMatchObject({ suggested: '', status: 'pending', summary: '', gps: '' });
    expect(items[0].pairId).toBe('p1');

    // A file the batch already holds under that exact path is not added
    // twice, and a report that adds nothing says nothing.
    put(root, 'jpg/b.jpg');
    st.items = [...st.items, pending(join(root, 'jpg/b.jpg'))];
    const said = st.status.length;
    await watcher.poll();
    await watcher.poll();
    expect(st.items.filter((it) => it.name === 'b.jpg')).toHaveLength(1);
    expect(st.status.length).toBe(said);
    // One held and one new in the same report: the message counts the one added.
    put(root, 'jpg/c.jpg');
    put(root, 'jpg/d.jpg');
    st.items = [...st.items, pending(join(root, 'jpg/c.jpg'))];
    await watcher.poll();
    await watcher.poll();
    expect(st.items.map((it) => it.name).slice(-2)).toEqual(['c.jpg', 'd.jpg']);
    expect(st.status.at(-1)).toBe('监控发现 1 个新文件，已加入列表');

    wt.toggleWatch(ctx());
    expect([st.watcher, timers.live.size]).toEqual([null, 0]);
    expect(st.tools.at(-1)).toBe('已停止盯这个文件夹');
    expect(st.status.at(-1)).toBe('已停止监控');
  });

  it('files this application moves (apply, sorting, person folders, undo) are not new: the apply\'s message stays', async () => {
    const ap = await import('./apply');
    const so = await import('./sort');
    const rn = await import('./rename');
    const root = folder(['a.jpg', 'b.jpg', 'c.txt']);
    const items = ['a.jpg', 'b.jpg', 'c.txt'].map((n) => pending(join(root, n), { suggested: `新${n[0]}`, status: 'done' }));
    const { st, ctx } = windowState(items, [root]);
    wt.toggleWatch(ctx());
    await st.started;
    const watcher = st.watcher!;
    let history: import('./history').HistoryEntry[] = [];
    // A long apply: two polls see the first file under its new name before
    // the rows follow it (they do once every file is done).
    let polled = 0;
    rn.setRenameFs({
      rename: async (from, to, options) => {
        if (from === join(root, 'b.jpg')) {
          await watcher.poll();
          await watcher.poll();
          polled += 2;
        }
        return rn.shellRenameFs.rename(from, to, options);
      },
    });
    const common = {
      applyingRef: { current: false }, setApplying() {}, setApplyingPath() {},
      setItems: (u: FileItem[] | ((p: FileItem[]) => FileItem[])) => (st.items = typeof u === 'function' ? u(st.items) : u),
      setRenameHistory: (u: import('./history').HistoryEntry[] | ((p: import('./history').HistoryEntry[]) => import('./history').HistoryEntry[])) =>
        (history = typeof u === 'function' ? u(history) : u),
      setStatusText: (t: string) => st.status.push(t),
    };
    try {
      await ap.handleApply({
        ...common, items: st.items, finalNames: st.items.map((it) => it.suggested), renameHistory: [], writeXmp: false, renameStats: 0,
        isPreviewMode: false, setRenameStats() {}, saveStats() {},
      });
    } finally {
      rn.setRenameFs(null);
    }
    expect(polled).toBe(2);
    expect(st.status.at(-1)).toBe('已应用 3 个新名称 · 累计已整理 3 个文件');
    expect(st.items.map((it) => it.name)).toEqual(['a.jpg', 'b.jpg', 'c.txt']);
    // Into sub-folders, as sorting and person folders move them.
    const moved = await so.moveIntoSubfolder([join(root, '新a.jpg'), join(root, '新b.jpg')], root, 'jpg');
    expect(moved.map((m) => m.to)).toEqual([join(root, 'jpg', '新a.jpg'), join(root, 'jpg', '新b.jpg')]);
    history = [...history, ...moved.map(so.moveEntry)];
    st.items = st.items.map((it) => {
      const m = moved.find((x) => x.from === it.path);
      return m ? so.movedRow(it, m.to) : it;
    });
    const rows = st.items.map((it) => it.path);
    for (let i = 0; i < 3; i++) await watcher.poll();
    expect(st.status.at(-1)).toBe('已应用 3 个新名称 · 累计已整理 3 个文件');
    expect(st.items.map((it) => it.path)).toEqual(rows);

    await ap.handleUndo({ ...common, renameHistory: history });
    expect(st.status.at(-1)).toBe('已恢复原名');
    for (let i = 0; i < 3; i++) await watcher.poll();
    expect(st.status.at(-1)).toBe('已恢复原名');
    expect(st.items.map((it) => it.name)).toEqual(['a.jpg', 'b.jpg', 'c.txt']);

    // A file copied in meanwhile is still news, and the only news.
    put(root, 'd.jpg');
    await watcher.poll();
    await watcher.poll();
    expect(st.status.at(-1)).toBe('监控发现 1 个新文件，已加入列表');
    expect(st.items.map((it) => it.name)).toEqual(['a.jpg', 'b.jpg', 'c.txt', 'd.jpg']);
    wt.toggleWatch(ctx());
  });

  it('a folder that cannot be read is not watched, and the tools tab and status line say so', async () => {
    const root = folder(['a.jpg']);
    const items = [pending(join(root, 'a.jpg'))];
    // The folder was moved away after it was loaded.
    rmSync(root, { recursive: true });
    const { st, ctx, timers } = windowState(items, [root]);
    wt.toggleWatch(ctx());
    await st.started.catch(() => {});
    await new Promise((r) => setTimeout(r, 0));
    const name = root.split('/').pop();
    expect(st.watcher).toBeNull();
    expect(timers.live.size).toBe(0);
    expect(st.tools.at(-1)).toBe(`没能开始盯「${name}」，读取这个文件夹时出错：找不到这个文件夹，可能已被移走或删除。确认文件夹还在、能打开之后，再点一次「开启」。`);
    expect(st.status.at(-1)).toBe(`没能开始监控：读不了「${name}」`);
    // The folder comes back: the button starts watching it as usual.
    put(root, 'a.jpg');
    wt.toggleWatch(ctx());
    await st.started;
    expect([st.watcher?.running, timers.live.size]).toEqual([true, 1]);
    expect(st.status.at(-1)).toBe('监控中… 新增文件会自动加入列表');
  });

  it.each([
    [[], ['/r'], '/r', '还没选文件夹。先关掉这里选一个文件夹，才知道要盯哪里'],
    [['/dropped/a.jpg'], [], '', '还没选文件夹'],
  ])('without a batch or a folder it says so: %#', (paths, roots, folderPath, message) => {
    const { st, ctx } = windowState(paths.map((p) => pending(p)), roots, folderPath);
    wt.toggleWatch(ctx());
    expect(st.tools).toEqual([message]);
    expect(st.watcher).toBeNull();
  });
});

describe('the watcher\'s texts and a page loaded again', () => {
  // 老照片誠 as GBK (C0CF D5D5 C6AC D55C) the way the shell hands it over:
  // the bytes that are no UTF-8 escaped, C6AC (which is) and the 0x5C as they are.
  const GBK = `${[0xc0, 0xcf, 0xd5, 0xd5].map((b) => String.fromCodePoint(0x10ff00 + b)).join('')}\u01ac${String.fromCodePoint(0x10ffd5)}\\`;

  /** Window state whose watcher walks `walk` (timers by hand), recording what it says and keeps. */
  function state(walk: (root: string) => Promise<Seed[]>) {
    const st = {
      watcher: null as import('./watch').FolderWatcher | null,
      items: [wk.rowFromSeed(wk.seedOf('/x/a.jpg'))] as FileItem[],
      tools: [] as string[],
      status: [] as string[],
      kept: [] as (string | null)[],
      started: Promise.resolve(),
    };
    const timers = handTimers();
    const ctx = (roots: string[]) => ({
      watcher: st.watcher,
      items: st.items,
      itemsRef: { get current() { return st.items; } },
      loadedRoots: roots,
      folder: roots[0] ?? '',
      setWatcher: (w: import('./watch').FolderWatcher | null) => (st.watcher = w),
      setItems: (u: FileItem[] | ((p: FileItem[]) => FileItem[])) => (st.items = typeof u === 'function' ? u(st.items) : u),
      setToolsMessage: (t: string) => st.tools.push(t),
      setStatusText: (t: string) => st.status.push(t),
      keepWatched: (root: string | null) => st.kept.push(root),
      createWatcher: (root: string, onNew: (s: Seed[]) => void) => {
        const w = new wt.FolderWatcher(root, onNew, { walk, stat: async () => ({ size: 1, mtime: null }) }, timers);
        const start = w.start.bind(w);
        w.start = (ms, before) => (st.started = start(ms, before));
        return w;
      },
    });
    return { st, ctx, timers };
  }
  const watching = (name: string) => `正在盯着「${name}」。之后往这个文件夹里新拷进去的照片，会自动加进待命名列表——适合边拍边传，不用每次重新选文件夹。`;
  const gone = () => Promise.reject(new Error('读取文件夹失败：No such file or directory [ENOENT]'));
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it.each([
    ['a UTF-8 folder', '/照片/2024', '2024'],
    ['a trailing slash', '/照片/旅行/', '旅行'],
    ['a GBK folder whose last byte is 0x5C', `/mnt/u盘/${GBK}`, '老照片誠'],
    ['a GBK folder with a trailing slash', `/mnt/${GBK}/`, '老照片誠'],
  ])('%s is named as the header names it, on every road of the watcher', async (_case, root, name) => {
    const { readablePath } = await import('../common/paths');
    expect(readablePath(root).replace(/\/+$/, '').split('/').pop()).toBe(name);
    // Switched on, and off.
    const ok = state(async () => []);
    wt.toggleWatch(ok.ctx([root]));
    await ok.st.started;
    expect(ok.st.tools).toEqual([watching(name)]);
    expect(ok.st.kept).toEqual([root]);
    wt.toggleWatch(ok.ctx([root]));
    expect(ok.st.kept).toEqual([root, null]);
    // A folder that cannot be read.
    const bad = state(gone);
    wt.toggleWatch(bad.ctx([root]));
    await bad.st.started.catch(() => {});
    await settle();
    expect(bad.st.tools.at(-1)).toBe(`没能开始盯「${name}」，读取这个文件夹时出错：找不到这个文件，可能已被移走或删除。确认文件夹还在、能打开之后，再点一次「开启」。`);
    expect(bad.st.status.at(-1)).toBe(`没能开始监控：读不了「${name}」`);
    expect(bad.st.kept).toEqual([root, null]);
    // Watching again in a page loaded again, and failing to.
    const again = state(async () => []);
    expect(await wt.resumeWatching(again.ctx([]), [root])).toBe('');
    expect(again.st.tools).toEqual([watching(name)]);
    const lost = state(gone);
    expect(await wt.resumeWatching(lost.ctx([]), [root])).toBe(`监控已停止：没能接着盯「${name}」`);
    expect(lost.st.tools.at(-1)).toBe(`页面重新载入后没能接着盯「${name}」，读取这个文件夹时出错：找不到这个文件，可能已被移走或删除。监控已停止，确认文件夹还在、能打开之后，再点一次「开启」。`);
    for (const s of [ok, bad, again, lost]) expect(s.st.tools.join('')).not.toMatch(/[\u{10FF00}-\u{10FFFF}]/u);
  });

  it('a page loaded again watches the kept folder: a file copied in afterwards joins the batch', async () => {
    const root = folder(['a.jpg']);
    const { st, ctx, timers } = state((r) => wk.walkFolder(r));
    // The real stat: the watcher reads sizes of what it sees.
    st.items = [wk.rowFromSeed(wk.seedOf(join(root, 'a.jpg')))];
    const note = await wt.resumeWatching(ctx([root]), [root, '/another']);
    expect(note).toBe('');
    expect([st.watcher?.root, st.watcher?.running, timers.live.size]).toEqual([root, true, 1]);
    expect(st.kept).toEqual([root]);
    put(root, 'new.jpg');
    await st.watcher!.poll();
    await st.watcher!.poll();
    expect(st.items.map((it) => it.name)).toEqual(['a.jpg', 'new.jpg']);
    expect(st.status.at(-1)).toBe('监控发现 1 个新文件，已加入列表');
    st.watcher!.stop();
  });

  // The dead page watched `watched` while the batch showed `open`; the watcher
  // had added one file, and another came while the page was dead.
  it.each([
    ['another folder open', 'other'],
    ['the watched folder open', 'watched'],
  ])('a page loaded again with %s holds every file the watcher added and adds what came meanwhile, once', async (_case, which) => {
    const { saveWatchedKnown, loadWatchedKnown } = await import('../app/persist');
    const { filesBeyondFolders, stillFiles } = await import('./load');
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v), removeItem: (k: string) => void store.delete(k) };
    const watched = folder(['a.jpg', 'b.txt']);
    const other = folder(['x.jpg', 'y.txt']);
    const open = which === 'other' ? other : watched;
    const rowsOf = async (root: string) => (await wk.walkFolder(root)).map(wk.rowFromSeed);
    const names = (items: readonly FileItem[]) => items.map((it) => it.name).sort();

    const first = state((r) => wk.walkFolder(r));
    const ctx1 = () => ({ ...first.ctx([watched]), keepKnown: (root: string, known: ReadonlySet<string>) => saveWatchedKnown(root, known, storage) });
    first.st.items = await rowsOf(watched);
    wt.toggleWatch(ctx1());
    await first.st.started;
    first.st.items = await rowsOf(open);
    put(watched, 'new.jpg');
    await first.st.watcher!.poll();
    await first.st.watcher!.poll();
    expect(first.st.status.at(-1)).toBe('监控发现 1 个新文件，已加入列表');
    expect(names(first.st.items)).toEqual(which === 'other' ? ['new.jpg', 'x.jpg', 'y.txt'] : ['a.jpg', 'b.txt', 'new.jpg']);
    // What the dead page kept: its folder, its rows beyond it, what the watcher knew.
    const beyond = filesBeyondFolders(first.st.items, [open]);
    put(watched, 'DEAD_0400.jpg');

    const again = state((r) => wk.walkFolder(r));
    again.st.items = [...(await rowsOf(open)), ...(await stillFiles({}, beyond)).map(wk.rowFromSeed)];
    const note = await wt.resumeWatching(
      { ...again.ctx([open]), keepKnown: (root, known) => saveWatchedKnown(root, known, storage) },
      [watched],
      loadWatchedKnown(watched, storage),
    );
    expect(note).toBe('');
    await again.st.watcher!.poll();
    await again.st.watcher!.poll();
    await again.st.watcher!.poll();
    const want = which === 'other' ? ['DEAD_0400.jpg', 'new.jpg', 'x.jpg', 'y.txt'] : ['DEAD_0400.jpg', 'a.jpg', 'b.txt', 'new.jpg'];
    expect(names(again.st.items)).toEqual(want);
    // Read again with its folder, the file that came is no news; beyond it, it is news once.
    expect(again.st.status).toEqual(which === 'other' ? ['监控发现 1 个新文件，已加入列表'] : []);
    again.st.watcher!.stop();
  });

  it('a page loaded again that cannot watch says that watching stopped, and keeps nothing', async () => {
    // The folder is gone, or it was not known (kept but unreadable).
    const lost = state(gone);
    expect(await wt.resumeWatching(lost.ctx([]), ['/gone'])).toBe('监控已停止：没能接着盯「gone」');
    expect([lost.st.watcher, lost.st.kept]).toEqual([null, ['/gone', null]]);
    const unknown = state(async () => []);
    expect(await wt.resumeWatching(unknown.ctx([]), [])).toBe('监控已停止，可在「高级设置 → 更多能力」里重新开启');
    expect(unknown.st.tools).toEqual(['页面重新载入后，不知道之前盯的是哪个文件夹，监控已停止。要接着盯，请在这里再点一次「开启」。']);
    expect([unknown.st.watcher, unknown.st.kept]).toEqual([null, [null]]);
  });
});
