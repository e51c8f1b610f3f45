// The rename engine: renames that never replace another file, with suffixes
// for taken names and a copy fallback when the system refuses a rename.
import { copyFile as shellCopyFile, exists as shellExists, remove as shellRemove, rename as shellRename } from '../shell/fs';
import type { HistoryEntry } from './history';
import { baseName, folderPart } from '../common/paths';

/** The shell calls the engine uses; tests swap single ones. */
export interface RenameFs {
  exists(path: string): Promise<boolean>;
  rename(from: string, to: string): Promise<void>;
  copyFile(from: string, to: string): Promise<void>;
  remove(path: string): Promise<void>;
}

export const shellRenameFs: RenameFs = {
  exists: shellExists,
  rename: shellRename,
  copyFile: shellCopyFile,
  remove: (path) => shellRemove(path),
};

let fsImpl: RenameFs = shellRenameFs;

/** Replaces the shell calls (tests); null restores the shell. */
export function setRenameFs(next: Partial<RenameFs> | null): void {
  fsImpl = next ? { ...shellRenameFs, ...next } : shellRenameFs;
}

export const MAX_SUFFIX = 99;

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message || String(e);
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') return (e as { message: string }).message;
  return String(e);
}

function splitPath(path: string): { dir: string; name: string } {
  return { dir: folderPart(path), name: baseName(path) };
}

/** Stem and extension; a leading dot is part of the stem (".profile"). */
function splitName(name: string): { stem: string; ext: string } {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? { stem: name.slice(0, dot), ext: name.slice(dot) } : { stem: name, ext: '' };
}

/** The first "-01" … "-99" variant of `wanted` that is free on disk and not handed out in this run. */
export async function findFreeName(wanted: string, taken: Set<string>): Promise<string> {
  const { dir, name } = splitPath(wanted);
  const { stem, ext } = splitName(name);
  for (let n = 1; n <= MAX_SUFFIX; n++) {
    const candidate = `${dir}${stem}-${String(n).padStart(2, '0')}${ext}`;
    if (taken.has(candidate.toLowerCase())) continue;
    if (!(await fsImpl.exists(candidate))) return candidate;
  }
  throw new Error(`重名太多，无法为「${name}」找到可用名称（已试 -01 至 -99）`);
}

/** Renames, falling back to copy and delete; never replaces a file at `to`. */
export async function moveFile(from: string, to: string): Promise<void> {
  try {
    await fsImpl.rename(from, to);
    return;
  } catch {
    // refused: try copy and delete
  }
  try {
    await fsImpl.copyFile(from, to);
  } catch (e) {
    throw new Error(`无法复制文件（${errorText(e)}），原件未改动`);
  }
  try {
    await fsImpl.remove(from);
  } catch (e) {
    throw new Error(`已复制到目标文件夹，但删不掉原件（${errorText(e)}）—— 请关闭占用的程序（如资源管理器预览窗格、看图软件）后手动删除原文件`);
  }
}

/** Called with the chosen target before the file is moved; a failure stops the rename. */
export type BeforeMove = (entry: HistoryEntry) => Promise<void> | void;

/**
 * Renames `from` to `to`, or to the first free suffixed variant when `to` is
 * taken on disk or in `taken`; returns the path used.
 */
export async function renameSafely(from: string, to: string, taken: Set<string> = new Set(), beforeMove?: BeforeMove): Promise<string> {
  if (from === to) {
    // Already in place: nothing to move.
    taken.add(to.toLowerCase());
    return to;
  }
  const caseOnly = from.toLowerCase() === to.toLowerCase();
  let target = to;
  if (!caseOnly && (taken.has(target.toLowerCase()) || (await fsImpl.exists(target)))) target = await findFreeName(to, taken);
  taken.add(target.toLowerCase());
  if (caseOnly) {
    // On a case-insensitive volume this is the same file; on a case-sensitive
    // one the other spelling may be a different file, which the shell's
    // rename refuses to replace: then the name is taken and gets a suffix.
    await beforeMove?.({ from, to: target });
    try {
      await fsImpl.rename(from, target);
      return target;
    } catch (e) {
      if (!((await fsImpl.exists(from)) && (await fsImpl.exists(target)))) {
        await moveFile(from, target);
        return target;
      }
      target = await findFreeName(to, taken);
      taken.add(target.toLowerCase());
    }
  }
  await beforeMove?.({ from, to: target });
  await moveFile(from, target);
  return target;
}

/**
 * Renames each entry in order with one shared taken set. A file that fails
 * goes to `onError` and the next follows; anything else (a progress
 * callback, the record written before each rename) ends the run.
 */
export async function applyRenames(
  list: readonly HistoryEntry[],
  onError: (entry: HistoryEntry, error: unknown) => void,
  onProgress: (entry: HistoryEntry, index: number) => void,
  beforeMove?: BeforeMove,
): Promise<HistoryEntry[]> {
  const taken = new Set<string>();
  const done: HistoryEntry[] = [];
  for (let i = 0; i < list.length; i++) {
    const entry = list[i];
    onProgress(entry, i);
    let recordFailed: unknown = null;
    const guarded: BeforeMove | undefined = beforeMove
      ? async (e) => {
          try {
            await beforeMove(e);
          } catch (err) {
            recordFailed = err ?? new Error('未知错误');
            throw err;
          }
        }
      : undefined;
    try {
      const used = await renameSafely(entry.from, entry.to, taken, guarded);
      done.push({ from: entry.from, to: used });
    } catch (e) {
      if (recordFailed !== null) throw recordFailed;
      onError(entry, e);
    }
  }
  return done;
}

/** What undo did with the history. */
export interface UndoResult {
  /** Entries moved back. */
  restored: HistoryEntry[];
  /** Entries left alone because another file now sits at the old path. */
  blocked: HistoryEntry[];
}

/**
 * Moves every entry back, newest first. Never replaces a file at an old path
 * and never moves a file that is not the one the entry renamed: when an entry
 * is blocked, the older entries of the same file's chain are left too.
 * Never fails.
 */
export async function undoRenames(list: readonly HistoryEntry[]): Promise<UndoResult> {
  const restored: HistoryEntry[] = [];
  const blocked: HistoryEntry[] = [];
  // Paths where the file of an entry is known not to be.
  const notOurs = new Set<string>();
  for (let i = list.length - 1; i >= 0; i--) {
    const entry = list[i];
    try {
      if (entry.from === entry.to) continue;
      if (notOurs.has(entry.to)) {
        notOurs.add(entry.from);
        continue;
      }
      if (!(await fsImpl.exists(entry.to))) continue;
      const caseOnly = entry.from.toLowerCase() === entry.to.toLowerCase();
      if (!caseOnly && (await fsImpl.exists(entry.from))) {
        blocked.push(entry);
        notOurs.add(entry.from);
        continue;
      }
      try {
        await fsImpl.rename(entry.to, entry.from);
        restored.push(entry);
      } catch {
        if (await fsImpl.exists(entry.from)) {
          blocked.push(entry);
          notOurs.add(entry.from);
        }
      }
    } catch {
      // left where it is
    }
  }
  return { restored, blocked };
}

/** The path of the file renamed to `stem` in its own folder, its extension kept. */
export function targetPathFor(path: string, stem: string): string {
  const { dir, name } = splitPath(path);
  const dot = name.lastIndexOf('.');
  return `${dir}${stem}${dot < 0 ? '' : name.slice(dot)}`;
}
