import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { installNodeBridge } from '../../tests/ui-support/nodeBridge';
import { makeFiles, tempDir } from '../../tests/ui-support/files';
import { recordedContext } from '../../tests/ui-support/batch';

let walk: typeof import('./walk');
let load: typeof import('./load');

beforeAll(async () => {
  installNodeBridge({ appDir: tempDir('walk-appdata') });
  walk = await import('./walk');
  load = await import('./load');
});

const pairs = (rows: { name: string; pairId?: string; pairMain?: boolean }[]) =>
  Object.fromEntries(rows.map((r) => [r.name, r.pairId ? `${r.pairId}${r.pairMain ? '*' : ''}` : '-']));

describe('walkFolder and pairing on real folders', () => {
  it('pairs HEIC with MOV over the JPG, RAW with JPEG ignoring case, never across folders or for other extensions', async () => {
    const root = tempDir('pairs');
    makeFiles(root, [
      'IMG_1.HEIC', 'IMG_1.MOV', 'IMG_1.JPG',
      'A.NEF', 'a.jpg',
      'x/b.nef', 'y/b.jpg',
      'photo.heic', 'photo.mp4', 'clip.heif', 'clip.mov',
    ]);
    const seeds = await walk.walkFolder(root);
    expect(seeds).toHaveLength(11);
    const p = pairs(seeds);
    expect([p['IMG_1.HEIC'][0], p['IMG_1.HEIC'].endsWith('*'), p['IMG_1.MOV'] === p['IMG_1.HEIC'].slice(0, -1), p['IMG_1.JPG']]).toEqual(['p', true, true, '-']);
    expect(p['A.NEF']).toMatch(/^p\d\*$/);
    expect(p['a.jpg']).toBe(p['A.NEF'].slice(0, -1));
    expect(p['A.NEF']).not.toBe(p['IMG_1.HEIC']);
    for (const n of ['b.nef', 'b.jpg', 'photo.heic', 'photo.mp4', 'clip.heif', 'clip.mov']) expect(p[n]).toBe('-');
  });

  it('skips its own output files, keeps hidden files and takes extensions by the last dot', async () => {
    const root = tempDir('own');
    makeFiles(root, ['命名记录_20240101_120000.txt', '命名记录_X.TXT', 'x.jpg.xmp', 'A.XMP', 'notes.summary.txt', '命名记录.txt', '.hidden', 'README', 'archive.', 'x.jpg']);
    const seeds = await walk.walkFolder(root);
    const byName = Object.fromEntries(seeds.map((s) => [s.name, s.ext]));
    expect(Object.keys(byName).sort()).toEqual(['.hidden', 'README', 'archive.', 'x.jpg', '命名记录.txt'].sort());
    expect(byName).toMatchObject({ README: 'README', 'archive.': '', '.hidden': 'hidden', 'x.jpg': 'jpg' });
  });

  it('stops the whole walk at the limit: 6,000 files in two folders give exactly 5,000 rows', async () => {
    const root = tempDir('limit');
    makeFiles(root, Array.from({ length: 3000 }, (_, i) => `a/f${i}.jpg`).concat(Array.from({ length: 3000 }, (_, i) => `b/g${i}.jpg`)));
    const seeds = await walk.walkFolder(root);
    expect(seeds).toHaveLength(5000);
    const small = await walk.walkFolder(root, 7);
    expect(small).toHaveLength(7);
  });

  it('goes depth first in listing order', async () => {
    const calls: string[] = [];
    const listing: Record<string, { name: string; isFile: boolean; isDirectory: boolean; isSymlink: boolean }[]> = {
      '/r': [
        { name: 'z.jpg', isFile: true, isDirectory: false, isSymlink: false },
        { name: 'sub', isFile: false, isDirectory: true, isSymlink: false },
        { name: 'a.jpg', isFile: true, isDirectory: false, isSymlink: false },
        { name: 'odd', isFile: false, isDirectory: false, isSymlink: true },
      ],
      '/r/sub': [{ name: 'm.jpg', isFile: true, isDirectory: false, isSymlink: false }],
    };
    const seeds = await walk.walkFolder('/r', 5000, { readDir: async (p) => (calls.push(p), listing[p]) });
    expect(seeds.map((s) => s.path)).toEqual(['/r/z.jpg', '/r/sub/m.jpg', '/r/a.jpg']);
    expect(calls).toEqual(['/r', '/r/sub']);
  });

  it('finds the root and sub-folder of a path', () => {
    // A GBK folder 運 as the shell hands it over: DF escaped, then its second byte 0x5C.
    const gbk = `/gbk/${String.fromCodePoint(0x10ffdf)}\\`;
    const roots = ['/photos', '/photos/2024', gbk];
    const cases: [string, string, string][] = [
      ['/photos/2024/trip/a.jpg', '/photos/2024', 'trip'],
      ['/photos/a.jpg', '/photos', ''],
      ['/Photos/x/y/b.jpg', '/photos', 'x/y'],
      // Only "/" separates folders: a backslash is part of a name.
      [`${gbk}/x\\y/a\\b.jpg`, gbk, 'x\\y'],
      [`${gbk}/a\\b.jpg`, gbk, ''],
      ['/elsewhere/d.jpg', '/base', ''],
      ['/base/in/e.jpg', '/base', 'in'],
    ];
    for (const [path, root, sub] of cases) {
      expect(walk.rootFolderOf(path, roots, '/base')).toBe(root);
      expect(walk.relativeSubfolder(path, roots, '/base')).toBe(sub);
    }
    expect(walk.rootFolderOf('/x/a.jpg', [], '')).toBe('');
    expect(walk.relativeSubfolder('/x/a.jpg', [], '')).toBe('');
  });
});

describe('load handlers', () => {
  it('loadFolders replaces the batch, pairs across folders with unique ids and schedules a face scan', async () => {
    const a = tempDir('loadA');
    const b = tempDir('loadB');
    makeFiles(a, ['1.CR2', '1.jpg', '2.arw', '2.JPEG', 'doc.pdf']);
    makeFiles(b, ['3.dng', '3.jpg']);
    const rec = recordedContext();
    await load.loadFolders(rec.ctx, [a, b]);
    expect(rec.ctx.folder).toBe(a);
    expect(rec.ctx.loadedRoots).toEqual([a, b]);
    expect(rec.recent).toEqual([[a, b]]);
    expect(rec.status).toEqual(['读取文件中…', '已读取 7 个文件（来自 2 个文件夹） · 点击「智能命名」开始']);
    expect(new Set(rec.ctx.items.filter((r) => r.pairId).map((r) => r.pairId)).size).toBe(3);
    expect(rec.ctx.items[0]).toMatchObject({ suggested: '', summary: '', gps: '', status: 'pending' });
    expect(rec.cleared).toEqual({ selection: 1, batch: 1 });
    expect(rec.scans).toHaveLength(1);
    expect(rec.scans[0].map((t) => t.item.name)).not.toContain('doc.pdf');
    expect(rec.scans[0].every((t) => rec.ctx.items[t.idx] === t.item)).toBe(true);

    // A folder that is not there leaves the batch as it was and says why.
    const before = rec.ctx.items;
    await load.loadFolders(rec.ctx, [join(a, 'missing')]);
    expect(rec.ctx.items).toBe(before);
    expect(rec.status.at(-1)).toBe('没能读取「missing」：找不到这个文件夹，可能已被移走或删除');
    // An empty folder reads as no files, with nothing to name.
    await load.loadFolders(rec.ctx, [tempDir('empty')]);
    expect(rec.ctx.items).toEqual([]);
    expect(rec.status.at(-1)).toBe('已读取 0 个文件');
  });

  it('addFolders skips loaded roots and known files and reports what it added', async () => {
    const a = tempDir('addA');
    const b = tempDir('addB');
    makeFiles(a, ['x.jpg']);
    makeFiles(b, ['y.jpg', 'z.txt']);
    const rec = recordedContext();
    rec.dialog.push([a]);
    await load.addFolders(rec.ctx); // empty batch: behaves as choosing
    expect(rec.ctx.items.map((r) => r.name)).toEqual(['x.jpg']);

    rec.dialog.push([a.toUpperCase() + '/']);
    await load.addFolders(rec.ctx);
    expect(rec.status.at(-1)).toBe('选的文件夹已经在列表里了，没重复读取');

    rec.dialog.push([b, a]);
    await load.addFolders(rec.ctx);
    expect(rec.status.at(-1)).toBe('加上 1 个文件夹、新增 2 个文件 · 现在共 3 个（原来的名字都还在）');
    expect(rec.ctx.loadedRoots).toEqual([a, b]);
    expect(rec.ctx.folder).toBe(a);
    expect(rec.scans.at(-1)!.map((t) => t.idx)).toEqual([1]);

    const c = tempDir('addC');
    rec.dialog.push([c]);
    await load.addFolders(rec.ctx);
    expect(rec.status.at(-1)).toBe('这 1 个文件夹里没有新文件，列表没变');

    rec.dialog.push(null);
    const before = rec.status.length;
    await load.addFolders(rec.ctx);
    expect(rec.status.length).toBe(before);
  });

  it('handleDrop adds new files only, normalising case, and notes dropped folders as roots', async () => {
    const a = tempDir('dropA');
    makeFiles(a, ['one.jpg', 'two.JPG', 'sub/three.png', 'sub\\three.png', '命名记录_20240101_000000.txt']);
    const rec = recordedContext();
    await load.handleDrop(rec.ctx, [join(a, 'one.jpg'), join(a, '命名记录_20240101_000000.txt'), join(a, 'nothing.jpg')]);
    expect(rec.ctx.items.map((r) => r.name)).toEqual(['one.jpg']);
    expect(rec.ctx.folder).toBe(`${a}/`);
    expect(rec.ctx.loadedRoots).toEqual([]);
    expect(rec.status.slice(-2)).toEqual(['读取拖入的文件…', '拖入 1 个文件 · 现在共 1 个 · 点击「智能命名」开始']);

    // The same file spelled in other letter case is already there.
    rec.ctx.items = [{ ...rec.ctx.items[0], path: join(a, 'ONE.jpg') }];
    await load.handleDrop(rec.ctx, [join(a, 'one.jpg')]);
    expect(rec.status.at(-1)).toBe('拖进来的文件都已经在列表里了，没重复读取');
    expect(rec.ctx.items).toHaveLength(1);

    // A name holding a backslash is a file of its own, with its whole name.
    await load.handleDrop(rec.ctx, [join(a, 'sub', 'three.png')]);
    await load.handleDrop(rec.ctx, [join(a, 'sub\\three.png')]);
    expect(rec.ctx.items.map((r) => r.name)).toEqual(['one.jpg', 'three.png', 'sub\\three.png']);
    expect(rec.status.at(-1)).toBe('拖入 1 个文件 · 现在共 3 个 · 点击「智能命名」开始');
    rec.ctx.items = rec.ctx.items.slice(0, 1);

    await load.handleDrop(rec.ctx, [a]);
    expect(rec.ctx.items.map((r) => r.name).sort()).toEqual(['one.jpg', 'sub\\three.png', 'three.png', 'two.JPG'].sort());
    expect(rec.ctx.loadedRoots).toEqual([a]);
    expect(rec.recent.at(-1)).toEqual([a]);
    expect(rec.status.at(-1)).toBe('拖入 3 个文件（含 1 个文件夹） · 现在共 4 个 · 点击「智能命名」开始');
  });

  it('handleDrop is refused while renaming or naming', async () => {
    const rec = recordedContext({ generating: true });
    rec.ctx.applyingRef.current = true;
    await load.handleDrop(rec.ctx, ['/x.jpg']);
    rec.ctx.applyingRef.current = false;
    await load.handleDrop(rec.ctx, ['/x.jpg']);
    expect(rec.status).toEqual(['这批正在改名/恢复中，等它跑完再拖新文件进来', '这批正在生成名字，等它跑完再拖新文件进来']);
  });
});
