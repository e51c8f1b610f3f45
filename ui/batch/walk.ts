// Folder walk, file pairing and the path helpers of the batch.
import { FsError, readDir as shellReadDir, toFsError, type DirEntry } from '../shell/fs';
import { appCacheDir, appConfigDir, appDataDir } from '../shell/path';
import type { FileItem } from './types';
import { baseName, folderPart, readableName, stemOf, withoutTrailingSlash } from '../common/paths';

/** Files taken from one walked folder at most. */
export const WALK_LIMIT = 5000;

/** RAW formats that pair with a JPEG of the same stem. */
export const PAIR_RAW_EXTENSIONS: readonly string[] = ['cr3', 'cr2', 'nef', 'arw', 'dng', 'raf', 'orf', 'rw2'];

/** Photos the face scan looks at. */
export const FACE_IMAGE_PATTERN =
  /\.(jpg|jpeg|png|heic|heif|webp|bmp|tif|tiff|avif|cr2|cr3|nef|arw|dng|raw|raf|orf|rw2|pef|srw|nrw|gif)$/i;

/** Delay between a batch gaining photos and its face scan. */
export const FACE_SCAN_DELAY_MS = 800;

/** What a walk yields: the listed facts of a file, pair keys once paired. */
export type Seed = Pick<FileItem, 'path' | 'name' | 'ext'> & Partial<Pick<FileItem, 'pairId' | 'pairMain'>>;

/** Pairing only needs these keys. */
export type Pairable = Pick<FileItem, 'path' | 'ext'> & Partial<Pick<FileItem, 'pairId' | 'pairMain'>>;

/** Rename logs, summaries and sidecars this application writes next to the user's files. */
export function isOwnOutputFile(name: string): boolean {
  const n = name.toLowerCase();
  return (n.startsWith('命名记录_') && n.endsWith('.txt')) || n.endsWith('.summary.txt') || n.endsWith('.xmp');
}

/** The text after the last "."; a name without one is its own extension. */
export function extOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? name : name.slice(dot + 1);
}

export { baseName, folderPart } from '../common/paths';

/** Joins a directory and an entry name without a round trip to the shell. */
export function joinPath(dir: string, name: string): string {
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

/** A file's seed; its name as the user reads it, its path as the shell gave it. */
export function seedOf(path: string, name = baseName(path)): Seed {
  const shown = readableName(name);
  return { path, name: shown, ext: extOf(shown) };
}

/** A fresh batch row from a seed. */
export function rowFromSeed(seed: Seed): FileItem {
  const row: FileItem = { path: seed.path, name: seed.name, ext: seed.ext, suggested: '', summary: '', gps: '', status: 'pending' };
  if (seed.pairId !== undefined) row.pairId = seed.pairId;
  if (seed.pairMain !== undefined) row.pairMain = seed.pairMain;
  return row;
}

/**
 * The form two paths are compared in: lower case, no trailing slash. A
 * backslash stays: it is part of a name, not a separator.
 */
export function normPath(path: string): string {
  return path.toLowerCase().replace(/\/+$/, '');
}

export interface WalkFs {
  readDir(path: string): Promise<DirEntry[]>;
  /** The application's own folders (its storage and caches): never the user's files. */
  ownFolders?(): Promise<readonly string[]>;
}

let ownFoldersOnce: Promise<readonly string[]> | null = null;

/** Config, data (logs, models, the web view's storage) and cache, asked of the shell once. */
function shellOwnFolders(): Promise<readonly string[]> {
  ownFoldersOnce ??= Promise.all([appDataDir(), appConfigDir(), appCacheDir()]).catch(() => {
    ownFoldersOnce = null;
    return [];
  });
  return ownFoldersOnce;
}

export const shellWalkFs: WalkFs = { readDir: shellReadDir, ownFolders: shellOwnFolders };

/** A folder below the chosen one that the walk could not list. */
export interface SkippedFolder {
  path: string;
  /** Why, in plain Chinese. */
  reason: string;
}

export interface FolderWalk {
  seeds: Seed[];
  /** Sub-folders that exist but could not be listed; their files are not in `seeds`. */
  skipped: SkippedFolder[];
}

/** Why a folder cannot be listed, as a user reads it. */
const LIST_REASONS: Readonly<Record<string, string>> = {
  EACCES: '没有权限打开这个文件夹',
  EPERM: '系统不允许打开这个文件夹',
  ENOENT: '找不到这个文件夹，可能已被移走或删除',
  ENOTDIR: '这不是一个文件夹',
  EIO: '读取磁盘时出错',
  ELOOP: '路径里的符号链接绕成了圈',
  ENAMETOOLONG: '路径太长，超出了系统允许的长度',
  EMFILE: '同时打开的文件太多，稍后再试',
  ENFILE: '同时打开的文件太多，稍后再试',
  ENOMEM: '内存不足',
};

/** System texts that arrive without their error name. */
const SYSTEM_TEXTS: readonly [RegExp, string][] = [
  [/permission denied/i, 'EACCES'],
  [/operation not permitted/i, 'EPERM'],
  [/no such file or directory/i, 'ENOENT'],
  [/not a directory/i, 'ENOTDIR'],
  [/input\/output error/i, 'EIO'],
];

/** The shell's refusal of a path outside what the page may touch: the application's own storage, however reached. */
const REFUSED = '路径不在允许范围内';
const REFUSED_REASON = '这是本程序自己的存储文件夹，不能读取';

/** A failed folder listing as an FsError whose reason is plain Chinese. */
export function folderReadError(e: unknown): FsError {
  const err = toFsError(e);
  if (err.what === REFUSED) return new FsError('读取文件夹失败', REFUSED_REASON, null);
  const code = err.code ?? SYSTEM_TEXTS.find(([re]) => re.test(err.reason))?.[1] ?? null;
  const reason = (code && LIST_REASONS[code]) || err.reason;
  return new FsError(err.what || '读取文件夹失败', reason, code);
}

/** A sub-folder gone since its parent was listed: nothing of it is lost. */
const VANISHED = new Set(['ENOENT', 'ENOTDIR']);

/**
 * Every file below `root`, depth first in listing order, at most `limit` of
 * them (reaching the limit ends the whole walk). A sub-folder that cannot be
 * listed is skipped and named in `skipped`; one that vanished meanwhile and
 * the application's own folders are left out without a word. Fails (with an
 * FsError) only when `root` itself cannot be listed.
 */
export async function walkFolderReport(root: string, limit = WALK_LIMIT, fs: WalkFs = shellWalkFs): Promise<FolderWalk> {
  const out: Seed[] = [];
  const skipped: SkippedFolder[] = [];
  const own = new Set((fs.ownFolders ? await fs.ownFolders() : []).map(withoutTrailingSlash));
  const visit = async (dir: string): Promise<boolean> => {
    let entries: DirEntry[];
    try {
      entries = await fs.readDir(dir);
    } catch (e) {
      const err = folderReadError(e);
      if (dir === root) throw err;
      const quiet = VANISHED.has(err.code ?? '') || err.reason === REFUSED_REASON;
      if (!quiet) skipped.push({ path: dir, reason: err.reason });
      return false;
    }
    for (const entry of entries) {
      if (entry.isDirectory) {
        const sub = joinPath(dir, entry.name);
        if (own.has(sub)) continue;
        if (out.length < limit && (await visit(sub))) return true;
      } else if (entry.isFile) {
        if (isOwnOutputFile(entry.name)) continue;
        out.push(seedOf(joinPath(dir, entry.name), entry.name));
        if (out.length >= limit) return true;
      }
    }
    return false;
  };
  if (limit > 0) await visit(root);
  pairFiles(out);
  return { seeds: out, skipped };
}

/** The files of `root` as `walkFolderReport` finds them. */
export async function walkFolder(root: string, limit = WALK_LIMIT, fs: WalkFs = shellWalkFs): Promise<Seed[]> {
  return (await walkFolderReport(root, limit, fs)).seeds;
}

/**
 * Marks HEIC+MOV and RAW+JPEG pairs (same folder, same stem ignoring case)
 * in place, numbering them "p1", "p2" … in list order. Marks left from an
 * earlier pairing are cleared first so numbers stay unique over the list.
 */
export function pairFiles(rows: Pairable[]): void {
  const groups = new Map<string, Pairable[]>();
  for (const row of rows) {
    delete row.pairId;
    delete row.pairMain;
    const stem = stemOf(row.path).toLowerCase();
    const key = `${folderPart(row.path)}\u0000${stem}`;
    const group = groups.get(key);
    if (group) group.push(row);
    else groups.set(key, [row]);
  }
  let k = 0;
  for (const group of groups.values()) {
    if (group.length < 2) continue;
    const ext = (r: Pairable) => (r.ext ?? '').toLowerCase();
    let main = group.find((r) => ext(r) === 'heic');
    let partner = main && group.find((r) => ext(r) === 'mov');
    if (!main || !partner) {
      main = group.find((r) => PAIR_RAW_EXTENSIONS.includes(ext(r)));
      partner = main && group.find((r) => ext(r) === 'jpg' || ext(r) === 'jpeg');
    }
    if (!main || !partner) continue;
    k++;
    main.pairId = `p${k}`;
    main.pairMain = true;
    partner.pairId = `p${k}`;
    partner.pairMain = false;
  }
}

/** The loaded root holding `path` (longest match), else `folder`, else "". */
export function rootFolderOf(path: string, loadedRoots: readonly string[], folder: string): string {
  const p = normPath(path);
  let best = '';
  let bestLen = -1;
  for (const root of loadedRoots) {
    const r = normPath(root);
    if (r && p.startsWith(r) && r.length > bestLen) {
      best = root;
      bestLen = r.length;
    }
  }
  return bestLen >= 0 ? best : folder || '';
}

/** The folders between the path's root and the file, joined by "/". */
export function relativeSubfolder(path: string, loadedRoots: readonly string[], folder: string): string {
  const root = rootFolderOf(path, loadedRoots, folder);
  // The fallback folder need not hold the path; then there is no sub-folder.
  if (!root || !normPath(path).startsWith(normPath(root))) return '';
  const pieces = path.slice(root.length).replace(/^\/+/, '').split('/');
  pieces.pop();
  return pieces.join('/');
}
