// Person folders on real folders through the shell's fs commands (Node
// stand-in), with the moves taken back by "恢复原名".
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { installNodeBridge } from '../../tests/ui-support/nodeBridge';
import { folderTree, movesWindowState, treeDigests } from '../../tests/ui-support/batch';
import { tempDir } from '../../tests/ui-support/files';
import type { FileItem } from '../batch/types';
import type { FaceCluster } from './types';

let pf: typeof import('./personFolders');
let w: typeof import('../batch/walk');
let a: typeof import('../batch/apply');
let r: typeof import('../batch/rename');
const appData = tempDir('people-appdata');
const made: string[] = [];

beforeAll(async () => {
  installNodeBridge({ appDir: appData });
  pf = await import('./personFolders');
  w = await import('../batch/walk');
  a = await import('../batch/apply');
  r = await import('../batch/rename');
});
afterEach(() => r.setRenameFs(null));
afterAll(() => {
  for (const d of [...made, appData]) rmSync(d, { recursive: true, force: true });
});

/** A folder holding these files (each with its own name as content), inside a parent of its own. */
function folder(files: string[]): string {
  const parent = tempDir('people');
  made.push(parent);
  const root = join(parent, 'root');
  for (const f of files) {
    mkdirSync(dirname(join(root, f)), { recursive: true });
    writeFileSync(join(root, f), `bytes of ${f}`);
  }
  return root;
}

const snapshot = treeDigests;
const windowState = (items: FileItem[], loadedRoots: string[]) => movesWindowState(items, loadedRoots, a.handleUndo);

async function rowsOf(...roots: string[]): Promise<FileItem[]> {
  const rows: FileItem[] = [];
  for (const root of roots) rows.push(...(await w.walkFolder(root)).map(w.rowFromSeed));
  return rows.sort((x, y) => (x.path < y.path ? -1 : 1));
}
const idxOf = (items: FileItem[], root: string, rel: string) => items.findIndex((it) => it.path === join(root, rel));

describe('moving photos into a person folder', () => {
  it('moves to the folder right below each photo own root, never replacing, and undo brings every byte back', async () => {
    const root = folder(['a.jpg', 'trip/b.jpg', 'inner/c.jpg', '小明/a.jpg', 'other.jpg']);
    const inner = join(root, 'inner');
    const before = snapshot(dirname(root));
    const { st, ctx, undo } = windowState(await rowsOf(root), [root, inner]);
    const picks = ['a.jpg', 'trip/b.jpg', 'inner/c.jpg'].map((p) => idxOf(st.items, root, p));
    await pf.moveFilesToFolder(ctx, picks, ' 小明 ');
    expect(st.status).toEqual(['正在把 3 张照片移到「小明」文件夹…', '已把 3 张照片移到「小明」文件夹']);
    // The file already called 小明/a.jpg stays; ours takes the next suffix.
    expect(picks.map((i) => relative(dirname(root), st.items[i].path))).toEqual(['root/小明/a-01.jpg', 'root/小明/b.jpg', 'root/inner/小明/c.jpg']);
    expect(picks.map((i) => [st.items[i].name, st.items[i].ext])).toEqual([
      ['a-01.jpg', 'jpg'],
      ['b.jpg', 'jpg'],
      ['c.jpg', 'jpg'],
    ]);
    expect(readFileSync(join(root, '小明/a.jpg'), 'utf8')).toBe('bytes of 小明/a.jpg');
    expect(readFileSync(join(root, '小明/a-01.jpg'), 'utf8')).toBe('bytes of a.jpg');
    expect(st.history.map((h) => [h.from, h.to])).toEqual(picks.map((_, k) => [st.rekeyed[0][k].from, st.rekeyed[0][k].to]));
    expect(st.history).toHaveLength(3);

    await undo();
    expect(st.history).toEqual([]);
    const after = snapshot(dirname(root));
    expect(after).toEqual(before);
    // inner/小明 was made for the move and goes; 小明 was there before and stays.
    expect(folderTree(root)).toEqual(['inner', 'trip', '小明']);
  });

  it.each([
    ['a/b', 'a_b'],
    ['..', '未命名'],
    ['. ..', '未命名'],
    ['. .', '未命名'],
    ['../../escape', '_.._escape'],
    // Cut to 60 without splitting the emoji at the cut.
    ['小'.repeat(59) + '🙂', '小'.repeat(59)],
    ['小'.repeat(58) + '🙂', '小'.repeat(58) + '🙂'],
    ['   ', null],
    ['\u3000\t', null],
  ])('the name %j gives the folder %j below the root, nothing outside it, and the status names that folder', async (name, want) => {
    const root = folder(['p.jpg']);
    const parent = dirname(root);
    const { st, ctx } = windowState(await rowsOf(root), [root]);
    await pf.moveFilesToFolder(ctx, [0], name);
    if (want === null) {
      expect(st.status).toEqual([pf.MSG_BLANK_FOLDER_NAME]);
      expect(readdirSync(root)).toEqual(['p.jpg']);
      return;
    }
    expect(readdirSync(parent)).toEqual(['root']);
    expect(readdirSync(root)).toEqual([want]);
    expect(st.items[0].path).toBe(join(root, want, 'p.jpg'));
    expect(st.status).toEqual([`正在把 1 张照片移到「${want}」文件夹…`, `已把 1 张照片移到「${want}」文件夹`]);
  });

  it('a person whose name is only white space is not moved, and the line says why', async () => {
    const root = folder(['solo.jpg']);
    const { st, ctx } = windowState(await rowsOf(root), [root]);
    const c: FaceCluster = { id: 'c_1', name: ' \u3000 ', score: 0, cover: '', fileIdxs: [0], mainFileIdxs: [0], vectors: [], faces: [] };
    await pf.movePersonPhotos(ctx, [c], [], 'c_1');
    expect(st.status).toEqual(['名字只有空白，没法用作文件夹名：请先给这个人起个名字再移动']);
    expect(readdirSync(root)).toEqual(['solo.jpg']);
  });

  it('a photo that cannot be moved stays with its row saying why; the others move and are recorded', async () => {
    const root = folder(['1.jpg', '2.jpg', '3.jpg', '4.jpg', '5.jpg']);
    const { st, ctx } = windowState(await rowsOf(root), [root]);
    const refuse = (p: string) => /[24]\.jpg$/.test(p);
    r.setRenameFs({
      rename: async (from, to) => (refuse(from) ? Promise.reject('设备忙') : r.shellRenameFs.rename(from, to)),
      copyFile: async (from, to) => (refuse(from) ? Promise.reject('设备忙') : r.shellRenameFs.copyFile(from, to)),
    });
    await pf.moveFilesToFolder(ctx, [0, 1, 2, 3, 4], '小红');
    expect(st.status[1]).toMatch(/^已把 3 张移到「小红」，2 张失败：.*设备忙.*（共 2 张）$/);
    expect(st.history).toHaveLength(3);
    expect(st.items.map((it) => relative(root, it.path))).toEqual(['小红/1.jpg', '2.jpg', '小红/3.jpg', '4.jpg', '小红/5.jpg']);
    expect(st.items.map((it) => !!it.moveError)).toEqual([false, true, false, true, false]);
    expect(st.items[1].moveError).toMatch(/^移到「小红」失败：.*设备忙/);
    expect(readFileSync(join(root, '2.jpg'), 'utf8')).toBe('bytes of 2.jpg');
  });

  it('a folder that cannot be made leaves every photo of that root in place', async () => {
    const root = folder(['a.jpg', '合影']);
    const { st, ctx } = windowState(await rowsOf(root), [root]);
    const i = idxOf(st.items, root, 'a.jpg');
    await pf.moveFilesToFolder(ctx, [i], pf.GROUP_PHOTO_FOLDER);
    expect(st.status[1]).toMatch(/^已把 0 张移到「合影」，1 张失败：创建子文件夹「合影」失败：/);
    expect(st.items[i].path).toBe(join(root, 'a.jpg'));
    expect(st.history).toEqual([]);
    expect(st.rekeyed).toEqual([]);
  });
});

describe("a person's photos", () => {
  const cluster = (name: string, fileIdxs: number[]): FaceCluster => ({ id: 'c_1', name, score: 0, cover: '', fileIdxs, mainFileIdxs: fileIdxs, vectors: [], faces: [] });

  it('leaves out the group photos, and explains a person seen only in them', async () => {
    const root = folder(['solo.jpg', 'group.jpg']);
    const { st, ctx } = windowState(await rowsOf(root), [root]);
    const solo = idxOf(st.items, root, 'solo.jpg');
    const group = idxOf(st.items, root, 'group.jpg');
    await pf.movePersonPhotos(ctx, [cluster('', [group])], [group], 'c_1');
    expect(st.status).toEqual(['「这个人」只在合影里出现，合影请用「合影」组统一移动']);
    await pf.movePersonPhotos(ctx, [cluster('', [solo, group])], [group], 'c_1');
    expect(readdirSync(root).sort()).toEqual(['group.jpg', '未命名']);
    expect(st.items[solo].path).toBe(join(root, '未命名', 'solo.jpg'));
    await pf.movePersonPhotos(ctx, [], [], 'c_1');
    expect(st.status).toHaveLength(3);
  });
});

describe('person folders when the window closes before the history is saved', () => {
  it('leaves a record of every move that the next start folds into the history, and undo takes them back', async () => {
    const h = await import('../batch/history');
    await h.clearJournal();
    const root = folder(['a.jpg', 'trip/b.jpg']);
    const before = snapshot(dirname(root));
    const { st, ctx } = windowState(await rowsOf(root), [root]);
    await pf.moveFilesToFolder(ctx, [0, 1], '小明');
    const moves = st.history.map((e) => [e.from, e.to]);
    expect(moves).toHaveLength(2);

    // The window's history is gone with it; the next start has only what is on disk.
    const loaded = await h.loadHistory();
    expect(loaded.slice(-2).map((e) => [e.from, e.to])).toEqual(moves);
    await movesWindowState(await rowsOf(root), [root], a.handleUndo, loaded).undo();
    expect(snapshot(dirname(root))).toEqual(before);
  });
});
