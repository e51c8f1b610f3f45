// The main window's ways of filling the batch: choose, load, add and drop.
import { openDialog as shellOpenDialog } from '../shell/dialog';
import { readDir as shellReadDir, stat as shellStat, type DirEntry, type FileInfo } from '../shell/fs';
import type { FileItem } from './types';
import {
  FACE_IMAGE_PATTERN,
  baseName,
  folderPart,
  isOwnOutputFile,
  normPath,
  pairFiles,
  rowFromSeed,
  seedOf,
  walkFolder,
  type Seed,
} from './walk';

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

function walkFs(ctx: BatchContext) {
  return { readDir: ctx.readDir ?? shellReadDir };
}

async function pickFolders(ctx: BatchContext): Promise<string[] | null> {
  const open = ctx.openDialog ?? shellOpenDialog;
  const picked = await open({ directory: true, multiple: true });
  return picked && picked.length ? picked : null;
}

/** Walks folders one after another; a folder that fails contributes nothing. */
async function walkAll(ctx: BatchContext, folders: readonly string[]): Promise<Seed[]> {
  const seeds: Seed[] = [];
  for (const f of folders) {
    try {
      seeds.push(...(await walkFolder(f, undefined, walkFs(ctx))));
    } catch {
      // an unreadable folder adds no file
    }
  }
  return seeds;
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

/** Replaces the batch with the files of `folders`. */
export async function loadFolders(ctx: BatchContext, folders: string[]): Promise<void> {
  if (!folders.length) return;
  ctx.setFolder(folders[0]);
  ctx.setLoadedRoots([...folders]);
  ctx.rememberRecentFolders(folders);
  ctx.setStatusText(MSG_READING);
  const rows = (await walkAll(ctx, folders)).map(rowFromSeed);
  pairFiles(rows);
  ctx.setItems(rows);
  ctx.clearSelection();
  ctx.resetBatchState();
  const from = folders.length > 1 ? `（来自 ${folders.length} 个文件夹）` : '';
  ctx.setStatusText(`已读取 ${rows.length} 个文件${from} · 点击「智能命名」开始`);
  scanNewPhotos(ctx, rows, 0);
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
  const old = ctx.items;
  const added = freshRows(old, await walkAll(ctx, newFolders));
  const batch = extendBatch(old, added);
  ctx.setLoadedRoots([...ctx.loadedRoots, ...newFolders]);
  ctx.setItems(batch);
  ctx.clearSelection();
  const k = newFolders.length;
  ctx.setStatusText(
    added.length > 0
      ? `加上 ${k} 个文件夹、新增 ${added.length} 个文件 · 现在共 ${batch.length} 个（原来的名字都还在）`
      : `这 ${k} 个文件夹里没有新文件，列表没变`,
  );
  scanNewPhotos(ctx, batch, old.length);
  ctx.rememberRecentFolders(newFolders);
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
  for (const p of paths) {
    let info: FileInfo;
    try {
      info = await statOf(p);
    } catch {
      continue;
    }
    if (info.isDirectory) {
      droppedFolders.push(p);
      seeds.push(...(await walkAll(ctx, [p])));
    } else if (info.isFile) {
      const name = baseName(p);
      if (!isOwnOutputFile(name)) seeds.push(seedOf(p, name));
    }
  }
  const old = ctx.items;
  const added = freshRows(old, seeds);
  if (added.length === 0) {
    ctx.setStatusText(MSG_DROP_NOTHING_NEW);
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
  const dirs = droppedFolders.length ? `（含 ${droppedFolders.length} 个文件夹）` : '';
  ctx.setStatusText(`拖入 ${added.length} 个文件${dirs} · 现在共 ${batch.length} 个 · 点击「智能命名」开始`);
  scanNewPhotos(ctx, batch, old.length);
}
