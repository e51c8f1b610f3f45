// The tools tab's two sorters: files into sub-folders by extension, pictures
// and videos into "横屏" and "竖屏". Moves go through the rename engine and
// into the rename history, so that "恢复原名" takes them back.
import { exists as shellExists, fsErrorCode, mkdir as shellMkdir, removeEmptyFolder as shellRemoveEmptyFolder } from '../shell/fs';
import { journalFilePath, recordMadeFolder, type HistoryEntry } from './history';
import { detectOrientations, type Orientation } from './orientation';
import { renameTracked } from './rename';
import { errorText } from '../common/errors';
import { readableName, withoutTrailingSlash } from '../common/paths';
import type { FileItem } from './types';
import { baseName, folderPart, joinPath, rootFolderOf } from './walk';

export const DEFAULT_SUBFOLDER = '未命名';
export const SUBFOLDER_MAX_LENGTH = 60;
export const LANDSCAPE_FOLDER = '横屏';
export const PORTRAIT_FOLDER = '竖屏';

export const MSG_NO_BATCH = '还没选文件夹。先关掉这里，在主界面选一个文件夹再回来';
export const MSG_NOTHING_TO_SORT = '没有可整理的文件';
export const MSG_SORTING_BY_EXTENSION = '正在按类型整理…';
export const MSG_DETECTING = '正在判断横竖屏…（视频只读头部信息，大文件也不会卡）';
export const MSG_NOTHING_ORIENTED = '没有可分类的横竖屏文件';
export const STATUS_SORTED_BY_EXTENSION = '已按类型整理到子文件夹';
export const STATUS_SORTED_BY_ORIENTATION = '已按横竖屏分类到子文件夹';

/** One file of a move: `to` is the path used, `from` again when it failed. */
export interface MoveResult {
  from: string;
  to: string;
  error?: string;
  /** The file moved, so that undo moves only that file. */
  id?: HistoryEntry['id'];
  /** The sub-folder this call made for the move. */
  madeFolder?: string;
}

export const MSG_OUTSIDE_ROOT = '目标不在所选文件夹之内';

/** The sub-folder could not be created; no file of the call was moved. */
export class SubfolderError extends Error {
  constructor(
    readonly folderName: string,
    readonly reason: string,
  ) {
    super(`创建子文件夹「${folderName}」失败：${reason}`);
    this.name = 'SubfolderError';
  }
}

// Characters a folder name cannot hold, or that would make one path two.
const UNSAFE_FOLDER_CHARS = /[\\/:*?"<>|\u0000-\u001f\u007f]/g;

/** `text` cut to at most `max` UTF-16 units, never through a surrogate pair. */
export function cutUnits(text: string, max: number): string {
  if (text.length <= max) return text;
  const cut = text.slice(0, max);
  return /[\uD800-\uDBFF]$/.test(cut) ? cut.slice(0, -1) : cut;
}

/**
 * A name that is safe as one folder right below the root: never empty, never
 * "." or "..", no separator; one made only of dots or white space becomes
 * the default name.
 */
export function subfolderName(name: string): string {
  const cleaned = cutUnits(
    (name || DEFAULT_SUBFOLDER)
      .replace(UNSAFE_FOLDER_CHARS, '_')
      // Leading dots and white space in any mix: ". .." must not name the root's parent.
      .replace(/^[\s.]+/u, '')
      .trim(),
    SUBFOLDER_MAX_LENGTH,
  ).trim();
  return cleaned || DEFAULT_SUBFOLDER;
}

/** True when `path` names an entry directly inside `folder` (not the folder itself, its parent or deeper). */
export function isDirectChild(folder: string, path: string): boolean {
  const name = baseName(path);
  if (!name || name === '.' || name === '..' || name.includes('\u0000')) return false;
  return withoutTrailingSlash(folderPart(path)) === withoutTrailingSlash(folder);
}

export interface MoveFs {
  mkdir(path: string, options: { recursive: boolean }): Promise<void>;
  exists(path: string): Promise<boolean>;
  /** Removes a folder only when it is empty (and a folder). */
  removeEmptyFolder?: (path: string) => Promise<void>;
  /** The crash record each move appends to before it happens, so a restart before the next save still knows it. */
  journal?: () => Promise<string>;
}

const shellMoveFs: MoveFs = { mkdir: shellMkdir, exists: shellExists, removeEmptyFolder: shellRemoveEmptyFolder, journal: journalFilePath };

/**
 * Makes the sub-folder; true when this call created it, false when it was
 * there already. Fails when it cannot be made or is not a folder.
 */
async function makeSubfolder(fs: MoveFs, sub: string): Promise<boolean> {
  // Fails when the name is taken by a file.
  const ensure = () => fs.mkdir(sub, { recursive: true });
  if (await fs.exists(sub)) {
    await ensure();
    return false;
  }
  try {
    await fs.mkdir(sub, { recursive: false });
    return true;
  } catch (e) {
    await ensure();
    // Made here only when the root itself had gone; a folder that appeared
    // meanwhile, or a failure of unknown cause, counts as not ours.
    return fsErrorCode(e) === 'ENOENT';
  }
}

/**
 * Moves each path into root/name with one taken set, never replacing a file
 * (a taken name gets "-01" … "-99"). Fails as a whole, with a SubfolderError,
 * only when the sub-folder cannot be created. When the call made the folder,
 * each move into it says so (`madeFolder`), so that undo can take the folder
 * away again once it is empty; a folder made for nothing is removed at once.
 */
export async function moveIntoSubfolder(paths: readonly string[], root: string, name: string, fs: MoveFs = shellMoveFs): Promise<MoveResult[]> {
  const folderName = subfolderName(name);
  const sub = joinPath(root, folderName);
  if (!isDirectChild(root, sub)) throw new SubfolderError(folderName, MSG_OUTSIDE_ROOT);
  let made: boolean;
  try {
    made = await makeSubfolder(fs, sub);
  } catch (e) {
    throw new SubfolderError(folderName, errorText(e));
  }
  const journal = fs.journal ? await fs.journal() : undefined;
  if (made && journal) await recordMadeFolder(journal, sub);
  const taken = new Set<string>();
  const out: MoveResult[] = [];
  for (const from of paths) {
    const target = joinPath(sub, baseName(from));
    if (!isDirectChild(sub, target)) {
      out.push({ from, to: from, error: MSG_OUTSIDE_ROOT });
      continue;
    }
    try {
      const moved = await renameTracked(from, target, taken, journal ? { journal } : {});
      const r: MoveResult = moved.id ? { from, to: moved.to, id: moved.id } : { from, to: moved.to };
      if (made && moved.to !== from) r.madeFolder = sub;
      out.push(r);
    } catch (e) {
      out.push({ from, to: from, error: errorText(e) });
    }
  }
  if (made && !out.some((r) => r.madeFolder)) await fs.removeEmptyFolder?.(sub).catch(() => {});
  return out;
}

/**
 * After undo: removes each folder that was made for these moves and is now
 * empty, deepest first. A folder that holds anything, or is no longer a
 * folder, stays. Never fails.
 */
export async function removeMadeFolders(entries: readonly HistoryEntry[], remove: (path: string) => Promise<void> = shellRemoveEmptyFolder): Promise<void> {
  const folders = new Set<string>();
  for (const e of entries) if (typeof e.madeFolder === 'string' && e.madeFolder) folders.add(e.madeFolder);
  for (const folder of [...folders].sort((a, b) => b.length - a.length)) {
    try {
      await remove(folder);
    } catch {
      // not empty, or gone already
    }
  }
}

/** The history entry of a successful move. */
export function moveEntry(r: MoveResult): HistoryEntry {
  const e: HistoryEntry = r.id ? { from: r.from, to: r.to, id: r.id } : { from: r.from, to: r.to };
  if (r.madeFolder) e.madeFolder = r.madeFolder;
  return e;
}

type Update<T> = T | ((prev: T) => T);

export interface SortContext {
  items: readonly FileItem[];
  loadedRoots: readonly string[];
  folder: string;
  setItems(update: Update<FileItem[]>): void;
  setRenameHistory(update: Update<HistoryEntry[]>): void;
  setToolsMessage(text: string): void;
  setStatusText(text: string): void;
  /** Told of every move, for what is kept by path elsewhere (the face cache); the window passes it. */
  migrateFaceCache?: (pairs: HistoryEntry[]) => void;
  /** Defaults: the window's orientation readers, the shell's mkdir. */
  detectOrientation?: (path: string) => Promise<Orientation | null>;
  moveFs?: MoveFs;
}

/** A moved row: new path and name; `ext` from the new name when it has a dot. */
export function movedRow(item: FileItem, to: string): FileItem {
  const name = readableName(baseName(to)) || item.name;
  const dot = name.lastIndexOf('.');
  return { ...item, path: to, name, ext: dot >= 0 ? name.slice(dot + 1) : item.ext };
}

/** Rows follow their files; the moves join the history and re-key the face cache. */
function recordMoves(ctx: SortContext, moves: readonly HistoryEntry[]): void {
  if (moves.length === 0) return;
  const to = new Map(moves.map((m) => [m.from, m.to]));
  ctx.setItems((prev) => prev.map((it) => (to.has(it.path) ? movedRow(it, to.get(it.path)!) : it)));
  ctx.setRenameHistory((prev) => [...prev, ...moves]);
  ctx.migrateFaceCache?.([...moves]);
}

interface Group {
  root: string;
  key: string;
  paths: string[];
}

function addToGroup(groups: Map<string, Group>, root: string, key: string, path: string): void {
  const id = `${root}\u0000${key}`;
  const g = groups.get(id);
  if (g) g.paths.push(path);
  else groups.set(id, { root, key, paths: [path] });
}

interface GroupRun {
  moves: HistoryEntry[];
  failures: number;
  /** Moved files per group key. */
  movedByKey: Map<string, number>;
  /** Set when a sub-folder could not be created; the later groups were not tried. */
  stopped?: SubfolderError;
}

async function moveGroups(ctx: SortContext, groups: Iterable<Group>, folderOf: (key: string) => string): Promise<GroupRun> {
  const run: GroupRun = { moves: [], failures: 0, movedByKey: new Map() };
  for (const g of groups) {
    let results: MoveResult[];
    try {
      results = await moveIntoSubfolder(g.paths, g.root, folderOf(g.key), ctx.moveFs);
    } catch (e) {
      run.stopped = e instanceof SubfolderError ? e : new SubfolderError(subfolderName(folderOf(g.key)), errorText(e));
      break;
    }
    for (const r of results) {
      if (r.error !== undefined) {
        run.failures++;
        continue;
      }
      run.moves.push(moveEntry(r));
      run.movedByKey.set(g.key, (run.movedByKey.get(g.key) ?? 0) + 1);
    }
  }
  return run;
}

const failNote = (f: number) => (f > 0 ? `，${f} 个没成功（可能正被其他软件占用）` : '');

/** The sorting stopped at a folder it could not create; what moved before stays recorded. */
function reportStopped(ctx: SortContext, run: GroupRun): void {
  const err = run.stopped!;
  const n = run.moves.length;
  const kept = n > 0 ? `。已经移动的 ${n} 个文件都记下了，想反悔就点主界面的「恢复原名」。` : '，没有移动任何文件。';
  ctx.setToolsMessage(`整理中断：${err.message}${kept}`);
  ctx.setStatusText(`整理中断：${err.message}`);
}

/** The tools tab's "按后缀归类". */
export async function sortByExtension(ctx: SortContext): Promise<void> {
  if (ctx.items.length === 0) {
    ctx.setToolsMessage(MSG_NO_BATCH);
    return;
  }
  const groups = new Map<string, Group>();
  for (const it of ctx.items) {
    const root = rootFolderOf(it.path, ctx.loadedRoots, ctx.folder);
    if (!root) continue;
    addToGroup(groups, root, (it.ext ?? '').toLowerCase() || 'other', it.path);
  }
  if (groups.size === 0) {
    ctx.setToolsMessage(MSG_NOTHING_TO_SORT);
    return;
  }
  ctx.setToolsMessage(MSG_SORTING_BY_EXTENSION);
  const run = await moveGroups(ctx, groups.values(), (key) => key);
  recordMoves(ctx, run.moves);
  if (run.stopped) {
    reportStopped(ctx, run);
    return;
  }
  const k = new Set([...groups.values()].map((g) => g.key)).size;
  ctx.setToolsMessage(`已把 ${run.moves.length} 个文件按后缀分到 ${k} 个子文件夹${failNote(run.failures)}。想反悔就点主界面的「恢复原名」。`);
  ctx.setStatusText(STATUS_SORTED_BY_EXTENSION);
}

/** The tools tab's "横竖屏归类". */
export async function sortByOrientation(ctx: SortContext): Promise<void> {
  if (ctx.items.length === 0) {
    ctx.setToolsMessage(MSG_NO_BATCH);
    return;
  }
  ctx.setToolsMessage(MSG_DETECTING);
  const answers = await detectOrientations(ctx.items.map((it) => it.path), ctx.detectOrientation);
  const groups = new Map<string, Group>();
  let square = 0;
  let unknown = 0;
  ctx.items.forEach((it, i) => {
    const o = answers[i];
    const root = rootFolderOf(it.path, ctx.loadedRoots, ctx.folder);
    if (o === 'square') square++;
    else if (o && root) addToGroup(groups, root, o, it.path);
    else unknown++;
  });
  const squareNote = square > 0 ? `（方形 ${square} 个未动）` : '';
  if (groups.size === 0) {
    ctx.setToolsMessage(`${MSG_NOTHING_ORIENTED}${squareNote}${unknown > 0 ? `（判断不了 ${unknown} 个，多为 RAW/文档）` : ''}`);
    return;
  }
  const run = await moveGroups(ctx, groups.values(), (key) => (key === 'landscape' ? LANDSCAPE_FOLDER : PORTRAIT_FOLDER));
  recordMoves(ctx, run.moves);
  if (run.stopped) {
    reportStopped(ctx, run);
    return;
  }
  const l = run.movedByKey.get('landscape') ?? 0;
  const p = run.movedByKey.get('portrait') ?? 0;
  ctx.setToolsMessage(
    `已把 ${l} 个横屏、${p} 个竖屏分进各自子文件夹${squareNote}${unknown > 0 ? `（判断不了 ${unknown} 个）` : ''}${failNote(run.failures)}。想反悔就点「恢复原名」。`,
  );
  ctx.setStatusText(STATUS_SORTED_BY_ORIENTATION);
}
