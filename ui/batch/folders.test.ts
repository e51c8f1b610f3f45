// A chosen folder is read whole: a sub-folder that cannot be listed or that
// vanished is skipped and every file that could be read stays, on every road
// that reads a folder. Real folders through the node bridge; "an ordinary
// user" is this process with its effective user dropped to nobody while the
// read runs, since CI runs the tests as root.
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { installNodeBridge } from '../../tests/ui-support/nodeBridge';
import { makeFiles, tempDir } from '../../tests/ui-support/files';
import { recordedContext } from '../../tests/ui-support/batch';
import type { FileItem } from './types';

let walk: typeof import('./walk');
let load: typeof import('./load');
let watch: typeof import('./watch');
/** A home whose application folders (AppData, its config and cache) lie where the bridge puts them. */
let home: string;
let appDir: string;

const NOBODY = 65534;
const isRoot = process.geteuid?.() === 0;

beforeAll(async () => {
  home = tempDir('home');
  chmodSync(home, 0o755);
  appDir = join(home, '.local/share/com.sorvio.app');
  mkdirSync(appDir, { recursive: true });
  installNodeBridge({ appDir });
  walk = await import('./walk');
  load = await import('./load');
  watch = await import('./watch');
});

/** A folder nobody may enter: root's own with mode 700, or, for a user who is not root, mode 000. */
function rootOnly(dir: string): void {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'kept-by-root.txt'), 'x');
  chmodSync(dir, isRoot ? 0o700 : 0o000);
}

/** Runs `fn` as an ordinary user: as nobody when this process is root. */
async function asUser<T>(fn: () => Promise<T>): Promise<T> {
  if (!isRoot) return fn();
  process.setegid!(NOBODY);
  process.seteuid!(NOBODY);
  try {
    return await fn();
  } finally {
    process.seteuid!(0);
    process.setegid!(0);
  }
}

/** A drive as mkfs.ext4 leaves it, with two files and its root-only lost+found. */
function drive(): string {
  const root = join(tempDir('drive'), 'drive');
  chmodSync(join(root, '..'), 0o755);
  makeFiles(root, ['a.txt', 'b.txt']);
  rootOnly(join(root, 'lost+found'));
  return root;
}

const names = (items: readonly FileItem[], root: string) => items.map((r) => r.path.slice(root.length + 1)).sort();

describe('a chosen folder is read whole', () => {
  it('every road that reads a folder skips a sub-folder it cannot list and keeps the rest', async () => {
    const roads: [string, (root: string) => Promise<{ rows: string[]; line: string }>][] = [
      [
        'choosing a folder',
        async (root) => {
          const rec = recordedContext();
          rec.dialog.push([root]);
          await asUser(() => load.chooseFolders(rec.ctx));
          return { rows: names(rec.ctx.items, root), line: rec.status.at(-1)! };
        },
      ],
      [
        'adding a folder',
        async (root) => {
          const rec = recordedContext();
          rec.ctx.items = [{ path: '/elsewhere/x.jpg', name: 'x.jpg', ext: 'jpg', suggested: '', summary: '', gps: '', status: 'pending' }];
          rec.ctx.loadedRoots = ['/elsewhere'];
          rec.dialog.push([root]);
          await asUser(() => load.addFolders(rec.ctx));
          return { rows: names(rec.ctx.items.slice(1), root), line: rec.status.at(-1)! };
        },
      ],
      [
        'dropping a folder',
        async (root) => {
          const rec = recordedContext();
          await asUser(() => load.handleDrop(rec.ctx, [root]));
          return { rows: names(rec.ctx.items, root), line: rec.status.at(-1)! };
        },
      ],
      [
        'the page that comes back after a crash',
        async (root) => {
          const rec = recordedContext({ scheduleFaceScan() {} });
          await asUser(() => load.loadFolders(rec.ctx, [root]));
          return { rows: names(rec.ctx.items, root), line: rec.status.at(-1)! };
        },
      ],
      [
        'the folder watcher',
        async (root) => {
          const timers = { setInterval: () => 1, clearInterval() {} };
          const w = new watch.FolderWatcher(root, () => {}, undefined, timers);
          await asUser(() => w.start());
          const line = w.running ? '监控中' : '没开始';
          w.stop();
          return { rows: [...w.known].map((p) => p.slice(root.length + 1)).sort(), line };
        },
      ],
    ];
    const want: Record<string, string> = {
      'choosing a folder': '已读取 2 个文件（1 个子文件夹读不了，已跳过） · 点击「智能命名」开始',
      'adding a folder': '加上 1 个文件夹、新增 2 个文件（1 个子文件夹读不了，已跳过） · 现在共 3 个（原来的名字都还在）',
      'dropping a folder': '拖入 2 个文件（含 1 个文件夹，1 个子文件夹读不了，已跳过） · 现在共 2 个 · 点击「智能命名」开始',
      'the page that comes back after a crash': '已读取 2 个文件（1 个子文件夹读不了，已跳过） · 点击「智能命名」开始',
      'the folder watcher': '监控中',
    };
    for (const [road, run] of roads) {
      const root = drive();
      expect({ road, ...(await run(root)) }).toEqual({ road, rows: ['a.txt', 'b.txt'], line: want[road] });
      chmodSync(join(root, 'lost+found'), 0o700);
    }
  });

  it('leaves the application\'s own folders below the home out without a word', async () => {
    makeFiles(home, [
      'photo.jpg',
      'docs/plan.txt',
      '.local/share/other-app/notes.txt',
      '.local/share/com.sorvio.app/history.json',
      '.local/share/com.sorvio.app/webview/localstorage/x.db',
      '.local/share/com.sorvio.app/config/settings.json',
      '.local/share/com.sorvio.app/cache/webview/blob',
    ]);
    const rec = recordedContext();
    await load.loadFolders(rec.ctx, [home]);
    expect(names(rec.ctx.items, home)).toEqual(['.local/share/other-app/notes.txt', 'docs/plan.txt', 'photo.jpg']);
    expect(rec.status.at(-1)).toBe('已读取 3 个文件 · 点击「智能命名」开始');
    // Chosen on purpose, one of them is read like any folder.
    expect((await walk.walkFolder(join(appDir, 'config'))).map((s) => s.name)).toEqual(['settings.json']);
  });

  it('a sub-folder removed while the walk runs is left out; every other file stays', async () => {
    const root = tempDir('sync');
    makeFiles(root, ['a.jpg', '.sync-tmp/part1', '.sync-tmp/part2', 'z/b.jpg']);
    const rec = recordedContext({
      // A sync tool removes its temporary folder right after the chosen folder was listed.
      readDir: async (path) => {
        const entries = await (await import('../shell/fs')).readDir(path);
        if (path === root) rmSync(join(root, '.sync-tmp'), { recursive: true });
        return entries;
      },
    });
    await load.loadFolders(rec.ctx, [root]);
    expect(names(rec.ctx.items, root)).toEqual(['a.jpg', 'z/b.jpg']);
    expect(rec.status.at(-1)).toBe('已读取 2 个文件 · 点击「智能命名」开始');
  });

  it('a chosen folder that cannot be listed at all says why in Chinese and keeps the batch', async () => {
    const base = tempDir('unlisted');
    chmodSync(base, 0o755);
    makeFiles(base, ['ok/c.jpg', 'plain.txt']);
    rootOnly(join(base, 'locked'));
    const reasons = {
      locked: '没有权限打开这个文件夹',
      missing: '找不到这个文件夹，可能已被移走或删除',
      'plain.txt': '这不是一个文件夹',
    };
    for (const [name, reason] of Object.entries(reasons)) {
      const rec = recordedContext();
      const kept = [{ path: '/old/x.jpg', name: 'x.jpg', ext: 'jpg', suggested: '海边', summary: '', gps: '', status: 'done' as const }];
      Object.assign(rec.ctx, { items: kept, folder: '/old', loadedRoots: ['/old'] });
      await asUser(() => load.loadFolders(rec.ctx, [join(base, name)]));
      expect({ name, status: rec.status, items: rec.ctx.items, roots: rec.ctx.loadedRoots, recent: rec.recent }).toEqual({
        name,
        status: ['读取文件中…', `没能读取「${name}」：${reason}`],
        items: kept,
        roots: ['/old'],
        recent: [],
      });
    }
    // Beside a folder that reads, the one that does not is named and left out of the roots.
    const rec = recordedContext();
    await asUser(() => load.loadFolders(rec.ctx, [join(base, 'ok'), join(base, 'locked')]));
    expect(names(rec.ctx.items, join(base, 'ok'))).toEqual(['c.jpg']);
    expect(rec.ctx.loadedRoots).toEqual([join(base, 'ok')]);
    expect(rec.status.at(-1)).toBe('已读取 1 个文件（「locked」读不了：没有权限打开这个文件夹） · 点击「智能命名」开始');
    // A drop of it alone says the same, not that its files are already listed.
    await asUser(() => load.handleDrop(rec.ctx, [join(base, 'locked')]));
    expect(rec.status.at(-1)).toBe('没能读取「locked」：没有权限打开这个文件夹');
    chmodSync(join(base, 'locked'), 0o700);
  });

  it.each([
    ['选择文件夹', 'locked'],
    ['选择文件夹', 'missing'],
    ['添加文件夹', 'locked'],
    ['添加文件夹', 'missing'],
  ])('%s with one folder that reads and one %s: only the one that reads is among the roots and 最近整理过', async (road, bad) => {
    const { loadRecentFolders, nextRecentFolders, saveRecentFolders } = await import('../app/persist');
    const base = tempDir('mixed');
    chmodSync(base, 0o755);
    makeFiles(base, ['first/a.jpg', 'ok/c.jpg', 'ok/d.txt']);
    rootOnly(join(base, 'locked'));
    const data = new Map<string, string>();
    const store = { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
    // The window's own list: what is remembered goes to the front and is stored.
    const rec = recordedContext({ rememberRecentFolders: (paths) => saveRecentFolders(nextRecentFolders(loadRecentFolders(store), paths), store) });
    const [first, ok, other] = [join(base, 'first'), join(base, 'ok'), join(base, bad)];
    if (road === '添加文件夹') {
      rec.dialog.push([first]);
      await load.chooseFolders(rec.ctx);
      rec.dialog.push([other, ok]);
      await asUser(() => load.addFolders(rec.ctx));
    } else {
      rec.dialog.push([other, ok]);
      await asUser(() => load.chooseFolders(rec.ctx));
    }
    const before = road === '添加文件夹' ? [first] : [];
    expect(rec.ctx.loadedRoots).toEqual([...before, ok]);
    expect(loadRecentFolders(store)).toEqual([ok, ...before]);
    expect(rec.ctx.items.map((it) => it.path).sort()).toEqual([...before.map((f) => join(f, 'a.jpg')), join(ok, 'c.jpg'), join(ok, 'd.txt')]);
    expect(rec.status.at(-1)).toContain(`「${bad}」读不了：`);
    chmodSync(join(base, 'locked'), 0o700);
  });
});

describe('the batch kept for a page loaded again', () => {
  it('keeps the rows reading its folders again would not bring back, and brings back those still files', async () => {
    const base = tempDir('beyond');
    makeFiles(base, ['trip/a.jpg', 'trip-2/b.jpg', 'loose/c.jpg', 'loose/gone.jpg']);
    const row = (rel: string) => walk.rowFromSeed(walk.seedOf(join(base, rel)));
    const items = ['trip/a.jpg', 'trip-2/b.jpg', 'loose/c.jpg', 'loose/gone.jpg', 'trip'].map(row);
    // A folder's name that starts another's is not that folder.
    const beyond = load.filesBeyondFolders(items, [join(base, 'trip/')]);
    expect(beyond).toEqual(['trip-2/b.jpg', 'loose/c.jpg', 'loose/gone.jpg'].map((r) => join(base, r)));
    rmSync(join(base, 'loose/gone.jpg'));
    const back = await load.stillFiles({}, [...beyond, join(base, 'trip-2')]);
    expect(back.map((s) => s.name)).toEqual(['b.jpg', 'c.jpg']);
  });
});
