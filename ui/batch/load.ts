// The main window's ways of filling the batch: choose, load, add and drop.
import { openDialog as shellOpenDialog } from '../shell/dialog';
import { stat as shellStat, type DirEntry, type FileInfo } from '../shell/fs';
import type { FileItem } from './types';
import {
  FACE_IMAGE_PATTERN,
  baseName,
  folderPart,
  folderReadError,
  isOwnOutputFile,
  normPath,
  pairFiles,
  rowFromSeed,
  seedOf,
  shellWalkFs,
  walkFolderReport,
  type Seed,
  type WalkFs,
} from './walk';
import { shownFolderName } from '../common/paths';

export const MSG_READING = '读取文件中…';
export const MSG_READING_DROP = '读取拖入的文件…';
export const MSG_ADD_ALREADY_LOADED = '选的文件夹已经在列表里了，没重复读取';
export const MSG_DROP_NOTHING_NEW = '拖进来的文件都已经在列表里了，没重复读取';
export const MSG_DROP_BUSY_APPLY = '这批正在改名/恢复中，等它跑完再拖新文件进来';
export const MSG_DROP_BUSY_NAMING = '这批正在生成名字，等它跑完再拖新文件进来';

/** A row to face-scan with its index in the batch. */
export interface ScanTarget {
  item: FileItem;
  idx: number;
}

/** What the batch handlers read and write; App builds one per render. */
export interface BatchContext {
  items: readonly FileItem[];
  folder: string;
  loadedRoots: readonly string[];
  /** A naming run is in progress (`generateProgress` is set). */
  generating: boolean;
  /** Set while a rename or undo runs; read at the moment of the call. */
  applyingRef: { current: boolean };
  setItems(items: FileItem[]): void;
  setFolder(folder: string): void;
  setLoadedRoots(roots: string[]): void;
  setStatusText(text: string): void;
  /** Empties `selectedIdxs`. */
  clearSelection(): void;
  /** Empties the per-batch state a new batch replaces (replace, notes, faces). */
  resetBatchState(): void;
  rememberRecentFolders(paths: string[]): void;
  /** Starts a face scan of these rows after the face-scan delay. */
  scheduleFaceScan(targets: ScanTarget[]): void;
  openDialog?: (options: { directory: boolean; multiple: boolean; title?: string }) => Promise<string[] | null>;
  readDir?: (path: string) => Promise<DirEntry[]>;
  stat?: (path: string) => Promise<FileInfo>;
}

function walkFs(ctx: BatchContext): WalkFs {
  return ctx.readDir ? { ...shellWalkFs, readDir: ctx.readDir } : shellWalkFs;
}

async function pickFolders(ctx: BatchContext): Promise<string[] | null> {
  const open = ctx.openDialog ?? shellOpenDialog;
  const picked = await open({ directory: true, multiple: true });
  return picked && picked.length ? picked : null;
}

/** What reading some chosen folders found. */
interface Walked {
  seeds: Seed[];
  /** The folders that could be listed, in the order given. */
  read: string[];
  /** Chosen folders that could not be listed at all, with why. */
  failed: { path: string; reason: string }[];
  /** Sub-folders skipped because they could not be listed. */
  skipped: number;
}

/** Walks folders one after another; a folder that fails contributes nothing but its reason. */
async function walkAll(ctx: BatchContext, folders: readonly string[]): Promise<Walked> {
  const walked: Walked = { seeds: [], read: [], failed: [], skipped: 0 };
  for (const f of folders) {
    try {
      const w = await walkFolderReport(f, undefined, walkFs(ctx));
      walked.seeds.push(...w.seeds);
      walked.skipped += w.skipped.length;
      walked.read.push(f);
    } catch (e) {
      walked.failed.push({ path: f, reason: folderReadError(e).reason });
    }
  }
  return walked;
}

/** What was left out of a read: chosen folders that failed, sub-folders skipped. */
function leftOut(w: Walked): string[] {
  const notes = w.failed.map((f) => `「${shownFolderName(f.path)}」读不了：${f.reason}`);
  if (w.skipped) notes.push(`${w.skipped} 个子文件夹读不了，已跳过`);
  return notes;
}

/** The line when none of the chosen folders could be listed. */
function unreadLine(w: Walked): string {
  return `没能读取${w.failed.map((f) => `「${shownFolderName(f.path)}」：${f.reason}`).join('；')}`;
}

/** Notes in brackets after a count, or nothing. */
function bracketed(notes: readonly string[]): string {
  return notes.length ? `（${notes.join('，')}）` : '';
}

/** New rows: seeds whose path is neither in the batch nor already taken. */
function freshRows(items: readonly FileItem[], seeds: readonly Seed[]): FileItem[] {
  const seen = new Set(items.map((it) => normPath(it.path)));
  const out: FileItem[] = [];
  for (const seed of seeds) {
    const key = normPath(seed.path);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(rowFromSeed(seed));
  }
  return out;
}

/** Old rows (copied, state is not mutated) followed by the new ones, paired over the whole list. */
function extendBatch(items: readonly FileItem[], added: FileItem[]): FileItem[] {
  const next = [...items.map((it) => ({ ...it })), ...added];
  pairFiles(next);
  return next;
}

function scanNewPhotos(ctx: BatchContext, batch: readonly FileItem[], from: number): void {
  const targets: ScanTarget[] = [];
  for (let i = from; i < batch.length; i++) if (FACE_IMAGE_PATTERN.test(batch[i].path)) targets.push({ item: batch[i], idx: i });
  if (targets.length) ctx.scheduleFaceScan(targets);
}

/** The folder dialog; cancel does nothing. */
export async function chooseFolders(ctx: BatchContext): Promise<void> {
  const picked = await pickFolders(ctx);
  if (!picked) return;
  await loadFolders(ctx, picked);
}

/**
 * Replaces the batch with the files of `folders`. When none of them can be
 * listed the batch stays as it was and the line says why.
 */
export async function loadFolders(ctx: BatchContext, folders: string[]): Promise<void> {
  if (!folders.length) return;
  ctx.setStatusText(MSG_READING);
  const walked = await walkAll(ctx, folders);
  if (!walked.read.length) {
    ctx.setStatusText(unreadLine(walked));
    return;
  }
  const roots = walked.read;
  ctx.setFolder(roots[0]);
  ctx.setLoadedRoots([...roots]);
  ctx.rememberRecentFolders(roots);
  const rows = walked.seeds.map(rowFromSeed);
  pairFiles(rows);
  ctx.setItems(rows);
  ctx.clearSelection();
  ctx.resetBatchState();
  const notes = roots.length > 1 ? [`来自 ${roots.length} 个文件夹`] : [];
  notes.push(...leftOut(walked));
  // An empty batch has nothing to name.
  const next = rows.length ? ' · 点击「智能命名」开始' : '';
  ctx.setStatusText(`已读取 ${rows.length} 个文件${bracketed(notes)}${next}`);
  scanNewPhotos(ctx, rows, 0);
}

/** Whether `path` is the folder `root` or lies below it. */
function isBelow(path: string, root: string): boolean {
  const p = normPath(path);
  const r = normPath(root);
  return p === r || p.startsWith(r + '/');
}

/** The paths of rows that lie in none of the batch's folders: reading the folders again would not bring them back. */
export function filesBeyondFolders(items: readonly FileItem[], roots: readonly string[]): string[] {
  return items.filter((it) => !roots.some((r) => isBelow(it.path, r))).map((it) => it.path);
}

/** The given paths that are still files of the user's, as seeds; the others are left out without a word. */
export async function stillFiles(ctx: Pick<BatchContext, 'stat'>, paths: readonly string[]): Promise<Seed[]> {
  const statOf = ctx.stat ?? shellStat;
  const out: Seed[] = [];
  for (const p of paths) {
    try {
      if (!(await statOf(p)).isFile) continue;
    } catch {
      continue;
    }
    const name = baseName(p);
    if (!isOwnOutputFile(name)) out.push(seedOf(p, name));
  }
  return out;
}

/** Adds folders to the batch; on an empty batch this is choosing folders. */
export async function addFolders(ctx: BatchContext): Promise<void> {
  if (ctx.items.length === 0) {
    await chooseFolders(ctx);
    return;
  }
  const picked = await pickFolders(ctx);
  if (!picked) return;
  const loaded = new Set(ctx.loadedRoots.map(normPath));
  const newFolders: string[] = [];
  for (const f of picked) {
    const key = normPath(f);
    if (loaded.has(key)) continue;
    loaded.add(key);
    newFolders.push(f);
  }
  if (newFolders.length === 0) {
    ctx.setStatusText(MSG_ADD_ALREADY_LOADED);
    return;
  }
  ctx.setStatusText(MSG_READING);
  const walked = await walkAll(ctx, newFolders);
  if (!walked.read.length) {
    ctx.setStatusText(unreadLine(walked));
    return;
  }
  const old = ctx.items;
  const added = freshRows(old, walked.seeds);
  const batch = extendBatch(old, added);
  ctx.setLoadedRoots([...ctx.loadedRoots, ...walked.read]);
  ctx.setItems(batch);
  ctx.clearSelection();
  const k = walked.read.length;
  const notes = bracketed(leftOut(walked));
  ctx.setStatusText(
    added.length > 0
      ? `加上 ${k} 个文件夹、新增 ${added.length} 个文件${notes} · 现在共 ${batch.length} 个（原来的名字都还在）`
      : `这 ${k} 个文件夹里没有新文件，列表没变${notes}`,
  );
  scanNewPhotos(ctx, batch, old.length);
  ctx.rememberRecentFolders(walked.read);
}

/** Adds dropped files and folders; refused while names are generated, renamed or restored. */
export async function handleDrop(ctx: BatchContext, paths: string[]): Promise<void> {
  if (ctx.applyingRef.current) {
    ctx.setStatusText(MSG_DROP_BUSY_APPLY);
    return;
  }
  if (ctx.generating) {
    ctx.setStatusText(MSG_DROP_BUSY_NAMING);
    return;
  }
  ctx.setStatusText(MSG_READING_DROP);
  const statOf = ctx.stat ?? shellStat;
  const droppedFolders: string[] = [];
  const seeds: Seed[] = [];
  const walked: Walked = { seeds, read: droppedFolders, failed: [], skipped: 0 };
  for (const p of paths) {
    let info: FileInfo;
    try {
      info = await statOf(p);
    } catch {
      continue;
    }
    if (info.isDirectory) {
      const w = await walkAll(ctx, [p]);
      seeds.push(...w.seeds);
      droppedFolders.push(...w.read);
      walked.failed.push(...w.failed);
      walked.skipped += w.skipped;
    } else if (info.isFile) {
      const name = baseName(p);
      if (!isOwnOutputFile(name)) seeds.push(seedOf(p, name));
    }
  }
  const old = ctx.items;
  const added = freshRows(old, seeds);
  if (added.length === 0) {
    // Folders that could not be read are no "already in the list".
    const nothingRead = walked.failed.length > 0 && seeds.length === 0;
    ctx.setStatusText(nothingRead ? unreadLine(walked) : MSG_DROP_NOTHING_NEW + bracketed(leftOut(walked)));
    return;
  }
  const batch = extendBatch(old, added);
  ctx.setItems(batch);
  if (!ctx.folder) ctx.setFolder(droppedFolders[0] ?? folderPart(added[0].path));
  ctx.clearSelection();
  if (droppedFolders.length) {
    const roots = [...ctx.loadedRoots];
    const known = new Set(roots.map(normPath));
    for (const f of droppedFolders) {
      const key = normPath(f);
      if (known.has(key)) continue;
      known.add(key);
      roots.push(f);
    }
    // A new list stands for a new batch to a naming run: set one only when a root was added.
    if (roots.length > ctx.loadedRoots.length) ctx.setLoadedRoots(roots);
    ctx.rememberRecentFolders(droppedFolders);
  }
  const dirs = bracketed([...(droppedFolders.length ? [`含 ${droppedFolders.length} 个文件夹`] : []), ...leftOut(walked)]);
  ctx.setStatusText(`拖入 ${added.length} 个文件${dirs} · 现在共 ${batch.length} 个 · 点击「智能命名」开始`);
  scanNewPhotos(ctx, batch, old.length);
}
