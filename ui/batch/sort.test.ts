// Sorting real folders into sub-folders through the shell's fs commands (Node
// stand-in), with the moves taken back by "恢复原名".
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { installNodeBridge } from '../../tests/ui-support/nodeBridge';
import { hasTool, run, tempDir } from '../../tests/ui-support/files';
import { folderTree, movesWindowState, treeDigests } from '../../tests/ui-support/batch';
import type { HistoryEntry } from './history';
import type { FileItem } from './types';

let s: typeof import('./sort');
let w: typeof import('./walk');
let a: typeof import('./apply');
let r: typeof import('./rename');
const appData = tempDir('sort-appdata');
const made: string[] = [];

const TOOLS = hasTool('ffmpeg') && hasTool('exiftool', '-ver') && hasTool('convert', '-version');
if (!TOOLS) console.warn('sort.test: ffmpeg, exiftool or ImageMagick is missing; orientation sorting tests are skipped');

beforeAll(async () => {
  installNodeBridge({ appDir: appData });
  s = await import('./sort');
  w = await import('./walk');
  a = await import('./apply');
  r = await import('./rename');
});
afterEach(() => r.setRenameFs(null));
afterAll(() => {
  for (const d of [...made, appData]) rmSync(d, { recursive: true, force: true });
});

function folder(prefix: string): string {
  const d = tempDir(prefix);
  made.push(d);
  return d;
}

const snapshot = treeDigests;
const windowState = (items: FileItem[], loadedRoots: string[], history: HistoryEntry[] = []) => movesWindowState(items, loadedRoots, a.handleUndo, history);

/** Rows of a walk, in path order so that suffixes are predictable. */
async function rowsOf(...roots: string[]): Promise<FileItem[]> {
  const rows: FileItem[] = [];
  for (const root of roots) rows.push(...(await w.walkFolder(root)).map(w.rowFromSeed));
  return rows.sort((x, y) => (x.path < y.path ? -1 : 1));
}

describe('moveIntoSubfolder', () => {
  it.each([
    ['', '未命名'],
    ['a/b:c*d?"e"<f>|g\\h', 'a_b_c_d__e__f__g_h'],
    ['..隐藏', '隐藏'],
    ['  ..  ', '未命名'],
    ['...', '未命名'],
    ['横'.repeat(70), '横'.repeat(60)],
    ['  jpg  ', 'jpg'],
    // Dots and white space in any mix never name the root or its parent.
    ['. ..', '未命名'],
    ['. .', '未命名'],
    [' . . . ', '未命名'],
    ['\u3000..\u3000.', '未命名'],
    ['. ..隐藏', '隐藏'],
    ['a\u0000b\nc', 'a_b_c'],
    // A cut never leaves half of a surrogate pair.
    ['人'.repeat(59) + '😀', '人'.repeat(59)],
    ['人'.repeat(58) + '😀x', '人'.repeat(58) + '😀'],
    ['人'.repeat(59) + ' 😀', '人'.repeat(59)],
  ])('folder name %j becomes %j', (given, want) => {
    expect(s.subfolderName(given)).toBe(want);
  });

  it.each(['. ..', '. .', '..', ' .. / ..'])('the name %j moves the file into a folder right below the root, never above it', async (name) => {
    const parent = folder('escape');
    const root = join(parent, 'Photos');
    mkdirSync(join(root, 'trip'), { recursive: true });
    writeFileSync(join(root, 'trip/a.jpg'), 'a');
    const out = await s.moveIntoSubfolder([join(root, 'trip/a.jpg')], root, name);
    expect(out[0].error).toBeUndefined();
    expect(readdirSync(parent)).toEqual(['Photos']);
    expect(w.folderPart(out[0].to)).toBe(join(root, s.subfolderName(name)) + '/');
    expect(readFileSync(out[0].to, 'utf8')).toBe('a');
  });

  it('refuses a target that is not a direct child of the root, whatever the name', () => {
    expect(s.isDirectChild('/r/Photos', '/r/Photos/横屏')).toBe(true);
    expect(s.isDirectChild('/r/Photos/', '/r/Photos/横屏')).toBe(true);
    for (const p of ['/r/Photos/..', '/r/Photos/.', '/r/Photos/', '/r/横屏', '/r/Photos/a/b']) expect(s.isDirectChild('/r/Photos', p), p).toBe(false);
  });

  it('never replaces: a taken name gets the next suffix, a file already there stays, a refused file is reported', async () => {
    const root = folder('move');
    for (const [p, text] of [['jpg/a.jpg', 'already'], ['jpg/b.jpg', 'in place'], ['x/a.jpg', 'x'], ['y/a.jpg', 'y'], ['z/c.jpg', 'z']]) {
      mkdirSync(join(root, p, '..'), { recursive: true });
      writeFileSync(join(root, p), text);
    }
    r.setRenameFs({
      rename: async (from, to) => (from.endsWith('c.jpg') ? Promise.reject('占用') : r.shellRenameFs.rename(from, to)),
      copyFile: async (from, to) => (from.endsWith('c.jpg') ? Promise.reject('占用') : r.shellRenameFs.copyFile(from, to)),
    });
    const out = await s.moveIntoSubfolder([join(root, 'x/a.jpg'), join(root, 'jpg/b.jpg'), join(root, 'y/a.jpg'), join(root, 'z/c.jpg')], root, 'jpg');
    // Moved files carry their identity for undo; the file already in place and the refused one do not.
    expect(out.map((m) => !!m.id)).toEqual([true, false, true, false]);
    expect(out.map(({ id: _id, ...m }) => m)).toEqual([
      { from: join(root, 'x/a.jpg'), to: join(root, 'jpg/a-01.jpg') },
      { from: join(root, 'jpg/b.jpg'), to: join(root, 'jpg/b.jpg') },
      // a.jpg on disk, a-01.jpg handed out in this run.
      { from: join(root, 'y/a.jpg'), to: join(root, 'jpg/a-02.jpg') },
      { from: join(root, 'z/c.jpg'), to: join(root, 'z/c.jpg'), error: '无法改名（占用），原件未改动' },
    ]);
    expect(readFileSync(join(root, 'jpg/a.jpg'), 'utf8')).toBe('already');
    expect(readFileSync(join(root, 'jpg/a-01.jpg'), 'utf8')).toBe('x');
    expect(readFileSync(join(root, 'z/c.jpg'), 'utf8')).toBe('z');
  });

  it('fails as a whole when the sub-folder cannot be created, moving nothing', async () => {
    const root = folder('nodir');
    writeFileSync(join(root, 'jpg'), 'a file where the folder would go');
    writeFileSync(join(root, 'a.jpg'), 'a');
    await expect(s.moveIntoSubfolder([join(root, 'a.jpg')], root, 'jpg')).rejects.toThrow(/^创建子文件夹「jpg」失败：/);
    expect(readFileSync(join(root, 'a.jpg'), 'utf8')).toBe('a');
  });
});

describe('sortByExtension', () => {
  it('gathers every file of a root by extension, records the moves after earlier renames, and undo restores every byte', async () => {
    const root = folder('byext');
    const files: Record<string, string> = {
      'a.jpg': 'top a',
      'sub/a.jpg': 'nested a',
      'sub/deeper/b.JPG': 'upper case',
      'jpg/c.jpg': 'already sorted',
      README: 'no extension',
      'archive.': 'ends in a dot',
      'clip.mp4': 'video',
    };
    for (const [p, text] of Object.entries(files)) {
      mkdirSync(join(root, p, '..'), { recursive: true });
      writeFileSync(join(root, p), text);
    }
    const before = snapshot(root);
    // An apply before the sort: the undo must take both back.
    const earlier = { from: join(root, 'clip.mp4'), to: join(root, '海边.mp4') };
    await r.renameSafely(earlier.from, earlier.to);
    const rows = (await rowsOf(root)).map((it) => ({ ...it, suggested: it.path === join(root, 'a.jpg') ? '日落' : '', status: 'done' as const }));
    const { st, ctx, undo } = windowState(rows, [root], [earlier]);

    await s.sortByExtension(ctx);

    expect(st.tools).toEqual(['正在按类型整理…', '已把 7 个文件按后缀分到 4 个子文件夹。想反悔就点主界面的「恢复原名」。']);
    expect(st.status).toEqual(['已按类型整理到子文件夹']);
    expect(Object.keys(snapshot(root)).sort()).toEqual(['jpg/a.jpg', 'jpg/a-01.jpg', 'jpg/b.JPG', 'jpg/c.jpg', 'mp4/海边.mp4', 'other/archive.', 'readme/README'].sort());
    expect(readFileSync(join(root, 'jpg/a-01.jpg'), 'utf8')).toBe('nested a');
    const byName = new Map(st.items.map((it) => [it.path.slice(root.length + 1), it]));
    expect(byName.get('jpg/a-01.jpg')).toMatchObject({ name: 'a-01.jpg', ext: 'jpg', suggested: '', status: 'done' });
    expect(byName.get('jpg/a.jpg')).toMatchObject({ name: 'a.jpg', suggested: '日落' });
    expect(byName.get('readme/README')).toMatchObject({ name: 'README', ext: 'README' });
    expect(byName.get('other/archive.')).toMatchObject({ name: 'archive.', ext: '' });
    expect(st.history[0]).toEqual(earlier);
    expect(st.history.slice(1)).toEqual(st.rekeyed[0]);
    expect(st.history).toHaveLength(8);

    await undo();
    expect(snapshot(root)).toEqual(before);
    expect(st.items.map((it) => it.path).sort()).toEqual(Object.keys(files).map((p) => join(root, p)).sort());
  });

  it('sorts each root into its own sub-folders and counts the files that would not move', async () => {
    const one = folder('root1');
    const two = folder('root2');
    writeFileSync(join(one, 'a.png'), '1');
    writeFileSync(join(one, 'busy.png'), 'busy');
    writeFileSync(join(two, 'b.png'), '2');
    writeFileSync(join(two, 'c.txt'), '3');
    r.setRenameFs({
      rename: async (from, to) => (from.endsWith('busy.png') ? Promise.reject('占用') : r.shellRenameFs.rename(from, to)),
      copyFile: async (from, to) => (from.endsWith('busy.png') ? Promise.reject('占用') : r.shellRenameFs.copyFile(from, to)),
    });
    const { st, ctx } = windowState(await rowsOf(one, two), [one, two]);
    await s.sortByExtension(ctx);
    expect(st.tools.at(-1)).toBe('已把 3 个文件按后缀分到 2 个子文件夹，1 个没成功（可能正被其他软件占用）。想反悔就点主界面的「恢复原名」。');
    expect(existsSync(join(one, 'png/a.png')) && existsSync(join(two, 'png/b.png')) && existsSync(join(two, 'txt/c.txt'))).toBe(true);
    expect(st.items.find((it) => it.name === 'busy.png')?.path).toBe(join(one, 'busy.png'));
    expect(st.history.map((e) => e.from)).not.toContain(join(one, 'busy.png'));
  });

  it('stops at a sub-folder it cannot create, keeping what moved before in the history', async () => {
    const root = folder('stop');
    writeFileSync(join(root, 'a.jpg'), 'a');
    writeFileSync(join(root, 'b.png'), 'b');
    writeFileSync(join(root, 'c.txt'), 'c');
    writeFileSync(join(root, 'png'), 'a file named like the folder');
    const rows = (await rowsOf(root)).filter((it) => it.name !== 'png');
    const { st, ctx, undo } = windowState(rows, [root]);
    await s.sortByExtension(ctx);
    const last = st.tools.at(-1)!;
    expect(last).toMatch(/^整理中断：创建子文件夹「png」失败：.+。已经移动的 1 个文件都记下了，想反悔就点主界面的「恢复原名」。$/);
    expect(st.status.at(-1)).toMatch(/^整理中断：创建子文件夹「png」失败：/);
    expect(st.history.map(({ from, to }) => ({ from, to }))).toEqual([{ from: join(root, 'a.jpg'), to: join(root, 'jpg/a.jpg') }]);
    expect(existsSync(join(root, 'c.txt'))).toBe(true);
    await undo();
    expect(readFileSync(join(root, 'a.jpg'), 'utf8')).toBe('a');
  });

  it.each([
    [[], [], '还没选文件夹。先关掉这里，在主界面选一个文件夹再回来'],
    [[{ path: '/elsewhere/a.jpg', name: 'a.jpg', ext: 'jpg', suggested: '', summary: '', gps: '', status: 'pending' }], [], '没有可整理的文件'],
  ] as [FileItem[], string[], string][])('says what is missing: %#', async (items, roots, message) => {
    const { st, ctx } = windowState(items, roots);
    ctx.folder = '';
    await s.sortByExtension(ctx);
    expect(st.tools).toEqual([message]);
    expect(st.status).toEqual([]);
  });
});

describe('undo after sorting', () => {
  it('removes the sub-folders the sorting made once they are empty; folders that were there or hold anything stay', async () => {
    const root = folder('madeDirs');
    for (const [p, text] of [['a.jpg', 'a'], ['b.png', 'b'], ['c.txt', 'c'], ['d.mp4', 'd'], ['old/e.jpg', 'e']]) {
      mkdirSync(join(root, p, '..'), { recursive: true });
      writeFileSync(join(root, p), text);
    }
    // Made by the user before: stays although it ends empty.
    mkdirSync(join(root, 'png'));
    const files = snapshot(root);
    const dirs = folderTree(root);
    const { st, ctx, undo } = windowState(await rowsOf(root), [root]);
    await s.sortByExtension(ctx);
    expect(folderTree(root)).toEqual(['jpg', 'mp4', 'old', 'png', 'txt']);
    // The user saves a file of their own into one made folder meanwhile.
    writeFileSync(join(root, 'txt/mine.txt'), 'mine');

    await undo();
    expect(folderTree(root)).toEqual(['old', 'png', 'txt']);
    expect(snapshot(root)).toEqual({ ...files, 'txt/mine.txt': snapshot(root)['txt/mine.txt'] });
    expect(dirs).toEqual(['old', 'png']);
  });

  it('knows which folders it made after a restart, from the moves recorded on disk', async () => {
    const h = await import('./history');
    await h.clearJournal();
    const root = folder('restart');
    writeFileSync(join(root, 'a.jpg'), 'a');
    writeFileSync(join(root, 'b.mov'), 'b');
    mkdirSync(join(root, 'mov'));
    const { ctx } = windowState(await rowsOf(root), [root]);
    await s.sortByExtension(ctx);
    // A new window: the history comes back from the record alone.
    const { entries } = await h.loadHistoryReport();
    expect(entries.map((e) => [e.to.slice(root.length + 1), e.madeFolder ?? null])).toEqual([
      ['jpg/a.jpg', join(root, 'jpg')],
      ['mov/b.mov', null],
    ]);
    // The saved history keeps the note, and reads back as the same list.
    expect(await h.saveHistory(entries)).toBeNull();
    const saved = JSON.parse(readFileSync(await h.historyFilePath(), 'utf8'));
    expect(saved).toEqual(entries);
    expect(h.parseHistory(JSON.stringify(saved))).toEqual(entries);
    const { st: later, undo } = windowState(await rowsOf(root), [root], entries);
    await undo();
    expect(later.status.at(-1)).toBe('已恢复原名');
    expect(readdirSync(root).sort()).toEqual(['a.jpg', 'b.mov', 'mov']);
  });

  it('a folder made for files that all failed to move is taken away at once', async () => {
    const root = folder('allFail');
    writeFileSync(join(root, 'busy.png'), 'busy');
    r.setRenameFs({
      rename: async () => Promise.reject('占用'),
      copyFile: async () => Promise.reject('占用'),
    });
    const out = await s.moveIntoSubfolder([join(root, 'busy.png')], root, 'png');
    expect(out[0].error).toBe('无法改名（占用），原件未改动');
    expect(readdirSync(root)).toEqual(['busy.png']);
  });
});

describe('sortByOrientation with detection overlapping', () => {
  it('keeps each answer with its own file when slow and failing detections overlap', async () => {
    const root = folder('overlap');
    const names = ['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg', 'e.jpg', 'f.jpg'];
    for (const n of names) writeFileSync(join(root, n), n);
    const answer: Record<string, 'landscape' | 'portrait' | null> = { 'a.jpg': 'portrait', 'b.jpg': 'landscape', 'c.jpg': null, 'd.jpg': 'portrait', 'e.jpg': 'landscape', 'f.jpg': 'portrait' };
    const { st, ctx } = windowState(await rowsOf(root), [root]);
    const delays = [30, 1, 20, 5, 0, 10];
    const detectOrientation = (path: string) => {
      const n = path.slice(root.length + 1);
      return new Promise<'landscape' | 'portrait' | null>((resolve, reject) =>
        setTimeout(() => (n === 'c.jpg' ? reject(new Error('unreadable')) : resolve(answer[n])), delays[names.indexOf(n)]),
      );
    };
    await s.sortByOrientation({ ...ctx, detectOrientation });
    expect(st.tools.at(-1)).toBe('已把 2 个横屏、3 个竖屏分进各自子文件夹（判断不了 1 个）。想反悔就点「恢复原名」。');
    expect(readdirSync(join(root, '竖屏')).sort()).toEqual(['a.jpg', 'd.jpg', 'f.jpg']);
    expect(readdirSync(join(root, '横屏')).sort()).toEqual(['b.jpg', 'e.jpg']);
  });
});

describe.skipIf(!TOOLS)('sortByOrientation', () => {
  const ffmpeg = (...args: string[]) => run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
  const exiftool = (...args: string[]) => run('exiftool', ['-q', '-overwrite_original', ...args]);

  it('moves pictures and videos into 横屏 and 竖屏, leaves squares and RAW files, and undo restores every byte', async () => {
    const root = folder('orient');
    mkdirSync(join(root, 'trip'));
    run('convert', ['-size', '400x300', 'xc:#468', join(root, 'trip/phone.jpg')]);
    exiftool('-Orientation=6', '-n', '-ExifImageWidth=400', '-ExifImageHeight=300', join(root, 'trip/phone.jpg'));
    run('convert', ['-size', '1000x970', 'xc:#846', join(root, 'wide.png')]);
    run('convert', ['-size', '1000x990', 'xc:#684', join(root, 'square.png')]);
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10', '-t', '1', '-c:v', 'mpeg4', join(root, 'raw.mp4'));
    exiftool('-Rotation=90', join(root, 'raw.mp4'));
    ffmpeg('-i', join(root, 'raw.mp4'), '-c', 'copy', join(root, 'turned.mp4'));
    rmSync(join(root, 'raw.mp4'));
    writeFileSync(join(root, 'DSC_1.NEF'), 'raw bytes');
    writeFileSync(join(root, 'notes.txt'), 'text');
    const before = snapshot(root);
    const { st, ctx, undo } = windowState(await rowsOf(root), [root]);

    await s.sortByOrientation(ctx);

    expect(st.tools).toEqual([
      '正在判断横竖屏…（视频只读头部信息，大文件也不会卡）',
      '已把 1 个横屏、2 个竖屏分进各自子文件夹（方形 1 个未动）（判断不了 2 个）。想反悔就点「恢复原名」。',
    ]);
    expect(st.status).toEqual(['已按横竖屏分类到子文件夹']);
    expect(Object.keys(snapshot(root)).sort()).toEqual(['DSC_1.NEF', 'notes.txt', 'square.png', '横屏/wide.png', '竖屏/phone.jpg', '竖屏/turned.mp4'].sort());
    expect(st.rekeyed).toHaveLength(1);

    await undo();
    expect(snapshot(root)).toEqual(before);
    expect(folderTree(root)).toEqual(['trip']);
    expect(statSync(join(root, 'trip')).isDirectory()).toBe(true);
    // Its fixtures come from ffmpeg and exiftool: slow on a busy machine.
  }, 120_000);

  it('a batch of RAW files moves nothing and says how many could not be judged', async () => {
    const root = folder('raw');
    for (const n of ['a.NEF', 'b.CR3', 'c.ARW']) writeFileSync(join(root, n), 'raw');
    run('convert', ['-size', '500x500', 'xc:#444', join(root, 'square.jpg')]);
    const { st, ctx } = windowState(await rowsOf(root), [root]);
    await s.sortByOrientation(ctx);
    expect(st.tools.at(-1)).toBe('没有可分类的横竖屏文件（方形 1 个未动）（判断不了 3 个，多为 RAW/文档）');
    expect(st.history).toEqual([]);
    expect(st.status).toEqual([]);
    expect(readdirSync(root).sort()).toEqual(['a.NEF', 'b.CR3', 'c.ARW', 'square.jpg']);
  });
});

describe('sorting when the window closes before the history is saved', () => {
  it('leaves a record of every move that the next start folds into the history, and undo takes them back', async () => {
    const h = await import('./history');
    await h.clearJournal();
    const root = folder('sort-record');
    for (const f of ['a.jpg', 'b.pdf', 'sub/c.jpg']) {
      mkdirSync(join(root, f, '..'), { recursive: true });
      writeFileSync(join(root, f), `bytes of ${f}`);
    }
    const before = snapshot(root);
    const { st, ctx } = windowState(await rowsOf(root), [root]);
    await s.sortByExtension(ctx);
    const moves = st.history.map((e) => [e.from, e.to]);
    expect(moves).toHaveLength(3);

    // The window's history is gone with it; the next start has only what is on disk.
    const loaded = await h.loadHistory();
    expect(loaded.slice(-3).map((e) => [e.from, e.to])).toEqual(moves);
    const next = windowState(await rowsOf(root), [root], loaded);
    await next.undo();
    expect(snapshot(root)).toEqual(before);
  });
});
