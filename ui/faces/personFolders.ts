// Moving a person's photos, or the group photos, into a sub-folder named
// after them, directly below each photo's loaded root. The moves go through
// the rename engine (no file is ever replaced), join the rename history so
// that "恢复原名" takes them back, and carry the rows and the face cache along.
import type { HistoryEntry } from '../batch/history';
import { errorText } from '../common/errors';
import { moveEntry, moveIntoSubfolder as batchMoveIntoSubfolder, movedRow, subfolderName, type MoveResult } from '../batch/sort';
import type { FileItem } from '../batch/types';
import { rootFolderOf } from '../batch/walk';
import { migrateFaceCache as cacheMigrate } from './cache';
import type { FaceCluster } from './types';

export const GROUP_PHOTO_FOLDER = '合影';
const ERROR_CUT = 80;
export const MSG_BLANK_FOLDER_NAME = '名字只有空白，没法用作文件夹名：请先给这个人起个名字再移动';

type Update<T> = T | ((prev: T) => T);

export interface PersonFolderContext {
  /** The latest batch. */
  itemsRef: { current: readonly FileItem[] };
  loadedRoots: readonly string[];
  folder: string;
  setItems(update: (items: FileItem[]) => FileItem[]): void;
  setRenameHistory(update: Update<HistoryEntry[]>): void;
  setStatusText(text: string): void;
  moveIntoSubfolder?: (paths: readonly string[], root: string, name: string) => Promise<MoveResult[]>;
  migrateFaceCache?: (moves: HistoryEntry[]) => void;
}

/** Moves the photos at these indexes into the folder `name` below their roots. */
export async function moveFilesToFolder(ctx: PersonFolderContext, idxs: readonly number[], typed: string): Promise<void> {
  if (!idxs.length) return;
  if (!(typed ?? '').trim()) {
    if (typed) ctx.setStatusText(MSG_BLANK_FOLDER_NAME);
    return;
  }
  // The folder's own name, as made on disk: what the status line shows.
  const name = subfolderName(typed);
  const items = ctx.itemsRef.current;
  const byRoot = new Map<string, string[]>();
  for (const i of idxs) {
    const it = items[i];
    if (!it) continue;
    const root = rootFolderOf(it.path, ctx.loadedRoots, ctx.folder);
    if (!root) continue;
    const list = byRoot.get(root);
    if (list) list.push(it.path);
    else byRoot.set(root, [it.path]);
  }
  if (!byRoot.size) return;
  ctx.setStatusText(`正在把 ${idxs.length} 张照片移到「${name}」文件夹…`);

  const mover = ctx.moveIntoSubfolder ?? batchMoveIntoSubfolder;
  const moves: HistoryEntry[] = [];
  let moved = 0;
  const failed = new Map<string, string>();
  for (const [root, paths] of byRoot) {
    let results: MoveResult[];
    try {
      results = await mover(paths, root, name);
    } catch (e) {
      // The folder could not be made: every photo of this root stays put.
      const reason = errorText(e);
      results = paths.map((from) => ({ from, to: from, error: reason }));
    }
    for (const r of results) {
      if (r.error !== undefined) failed.set(r.from, r.error);
      // A photo already in that folder is counted, but has nothing to undo.
      else if (r.to === r.from) moved++;
      else moves.push(moveEntry(r));
    }
  }

  const to = new Map(moves.map((m) => [m.from, m.to]));
  ctx.setItems((prev) =>
    prev.map((it) => {
      const dest = to.get(it.path);
      if (dest !== undefined) {
        const row = movedRow(it, dest);
        delete row.moveError;
        return row;
      }
      const why = failed.get(it.path);
      return why !== undefined ? { ...it, moveError: `移到「${name}」失败：${why}` } : it;
    }),
  );
  if (moves.length) {
    ctx.setRenameHistory((prev) => [...prev, ...moves]);
    (ctx.migrateFaceCache ?? cacheMigrate)([...moves]);
  }

  moved += moves.length;
  const errors = [...failed.values()];
  if (errors.length) {
    const more = errors.length > 1 ? `（共 ${errors.length} 张）` : '';
    ctx.setStatusText(`已把 ${moved} 张移到「${name}」，${errors.length} 张失败：${errors[0].slice(0, ERROR_CUT)}${more}`);
  } else {
    ctx.setStatusText(`已把 ${moved} 张照片移到「${name}」文件夹`);
  }
}

/** A person's photos that are not group photos, into a folder of their name. */
export async function movePersonPhotos(
  ctx: PersonFolderContext,
  clusters: readonly FaceCluster[],
  groupPhotoIdxs: readonly number[],
  id: string,
): Promise<void> {
  const c = clusters.find((k) => k.id === id);
  if (!c) return;
  const group = new Set(groupPhotoIdxs);
  const solo = c.fileIdxs.filter((i) => !group.has(i));
  if (!solo.length) {
    ctx.setStatusText(`「${c.name || '这个人'}」只在合影里出现，合影请用「合影」组统一移动`);
    return;
  }
  await moveFilesToFolder(ctx, solo, c.name || '未命名');
}
