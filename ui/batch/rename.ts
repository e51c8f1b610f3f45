// The rename engine: renames that never replace another file, with suffixes
// for taken names and a copy fallback when the target is on another device.
import {
  copyFile as shellCopyFile,
  exists as shellExists,
  fsErrorCode,
  FsError,
  remove as shellRemove,
  rename as shellRename,
  sameFileId,
  stat as shellStat,
  toFsError,
  type FileId,
  type FileInfo,
  type RenameOptions,
} from '../shell/fs';
import type { HistoryEntry } from './history';
import { baseName, folderPart, readableName } from '../common/paths';
import { errorText } from '../common/errors';
import { announceMove, announceMoved } from '../common/moves';

/** The shell calls the engine uses; tests swap single ones. */
export interface RenameFs {
  exists(path: string): Promise<boolean>;
  stat(path: string): Promise<FileInfo>;
  rename(from: string, to: string, options?: RenameOptions): Promise<FileId>;
  copyFile(from: string, to: string): Promise<{ source: FileId; copy: FileId }>;
  remove(path: string, options?: { expect?: FileId }): Promise<void>;
}

export const shellRenameFs: RenameFs = {
  exists: shellExists,
  stat: shellStat,
  rename: shellRename,
  copyFile: shellCopyFile,
  remove: (path, options) => shellRemove(path, options),
};

let fsImpl: RenameFs = shellRenameFs;

/** Replaces the shell calls (tests); null restores the shell. */
export function setRenameFs(next: Partial<RenameFs> | null): void {
  fsImpl = next ? { ...shellRenameFs, ...next } : shellRenameFs;
}

export const MAX_SUFFIX = 99;
/** The longest file name Linux file systems take, in UTF-8 bytes. */
export const NAME_MAX_BYTES = 255;
/** What a "-99" suffix adds. */
const SUFFIX_BYTES = 3;


/** The cause of a failed shell call in plain words, without what failed. */
function reasonOf(e: unknown): string {
  return toFsError(e).reason;
}

/** The crash record of a rename could not be written: the run must stop. */
export function isRecordFailure(e: unknown): boolean {
  return e instanceof FsError && e.what === '写入改名记录失败';
}

function splitPath(path: string): { dir: string; name: string } {
  return { dir: folderPart(path), name: baseName(path) };
}

/** Stem and extension; a leading dot is part of the stem (".profile"). */
function splitName(name: string): { stem: string; ext: string } {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? { stem: name.slice(0, dot), ext: name.slice(dot) } : { stem: name, ext: '' };
}

const utf8 = new TextEncoder();
export const byteLength = (text: string): number => utf8.encode(text).length;

/**
 * `stem` cut at a character boundary so that it fits in `maxBytes` of UTF-8,
 * spaces and dots at the new end removed; unchanged when it fits.
 */
export function cutToBytes(stem: string, maxBytes: number): string {
  if (byteLength(stem) <= maxBytes) return stem;
  let out = '';
  let used = 0;
  for (const ch of stem) {
    const n = byteLength(ch);
    if (used + n > maxBytes) break;
    out += ch;
    used += n;
  }
  return out.replace(/[\s.]+$/u, '');
}

/** The stem cut so that stem, a "-99" suffix and an extension of `extBytes` bytes fit in one file name. */
export function fitStem(stem: string, extBytes: number): string {
  return cutToBytes(stem, NAME_MAX_BYTES - SUFFIX_BYTES - extBytes);
}

/**
 * The first "-01" … "-99" variant of `wanted` that is free on disk and not
 * handed out in this run. `own` is the path of the file being renamed: its
 * own name never blocks it, so a file already at the variant the search
 * arrives at gets that variant (its own path) back.
 */
export async function findFreeName(wanted: string, taken: Set<string>, own?: string): Promise<string> {
  const { dir, name } = splitPath(wanted);
  const { stem, ext } = splitName(name);
  for (let n = 1; n <= MAX_SUFFIX; n++) {
    const candidate = `${dir}${stem}-${String(n).padStart(2, '0')}${ext}`;
    if (taken.has(candidate.toLowerCase())) continue;
    if (candidate === own || !(await fsImpl.exists(candidate))) return candidate;
  }
  throw new Error(`重名太多，无法为「${name}」找到可用名称（已试 -01 至 -99）`);
}

export interface MoveOptions {
  /** The crash record file each attempt appends to before the file moves. */
  journal?: string;
}

/**
 * Moves `from` to `to`, never replacing a file at `to`; resolves with the
 * identity of the file now at `to`. Only a target on another device is
 * copied and the original then removed, and only when it is still the file
 * copied. A taken target fails with the shell's EEXIST error, a record that
 * cannot be written with its own error (isRecordFailure); everything else
 * with a message that says what happened to the original.
 */
export async function moveFile(from: string, to: string, options: MoveOptions = {}): Promise<FileId> {
  announceMove(from);
  try {
    const id = await fsImpl.rename(from, to, options.journal ? { journal: options.journal } : {});
    announceMoved(from, to);
    return id;
  } catch (e) {
    const code = fsErrorCode(e);
    if (isRecordFailure(e) || code === 'EEXIST') throw e;
    if (code !== 'EXDEV') throw new Error(`无法改名（${reasonOf(e)}），原件未改动`);
  }
  let ids: { source: FileId; copy: FileId };
  try {
    ids = await fsImpl.copyFile(from, to);
  } catch (e) {
    const code = fsErrorCode(e);
    if (code === 'EEXIST') throw e;
    if (code === 'ECHANGED') throw new Error(MSG_SOURCE_CHANGED);
    if (code === 'ELOOP') throw new Error(MSG_SOURCE_IS_LINK);
    throw new Error(`无法复制文件（${reasonOf(e)}），原件未改动`);
  }
  try {
    await fsImpl.remove(from, { expect: ids.source });
  } catch (e) {
    if (fsErrorCode(e) === 'ECHANGED') {
      // Written to after the copy was made: the copy goes, the new bytes stay.
      try {
        await fsImpl.remove(to, { expect: ids.copy });
      } catch {
        throw new Error(`原文件在移动期间被改动了，新内容留在原处；目标文件夹里的「${readableName(splitPath(to).name)}」是改动前的副本`);
      }
      throw new Error(MSG_SOURCE_CHANGED);
    }
    throw new Error(`已复制到目标文件夹，但删不掉原件（${reasonOf(e)}）—— 请关闭占用的程序（如资源管理器预览窗格、看图软件）后手动删除原文件`);
  }
  announceMoved(from, to);
  return ids.copy;
}

export const MSG_SOURCE_IS_LINK = '这是一个符号链接，不会把它复制到另一个磁盘上：链接原样留在原处，什么都没有改动';
export const MSG_SOURCE_CHANGED = '原文件在复制期间被改动了，已放弃这次移动，原件连同新内容都留在原处';

/** A rename done: the path used and the identity of the file moved. */
export interface Moved {
  to: string;
  id?: FileId;
}

/** renameSafely with the moved file's identity. */
export async function renameTracked(from: string, to: string, taken: Set<string>, options: MoveOptions = {}): Promise<Moved> {
  if (from === to) {
    // Already in place: nothing to move.
    taken.add(to.toLowerCase());
    return { to };
  }
  const caseOnly = from.toLowerCase() === to.toLowerCase();
  let target = !caseOnly && taken.has(to.toLowerCase()) ? await findFreeName(to, taken, from) : to;
  for (;;) {
    taken.add(target.toLowerCase());
    // The name the search gives is the one the file has (an earlier apply
    // suffixed it): it stays, as a file already at its final path does.
    if (target === from) return { to: from };
    try {
      return { to: target, id: await moveFile(from, target, options) };
    } catch (e) {
      // Taken on disk, also by a file that appeared a moment ago, or (case
      // only, on a case-sensitive volume) by a second file under that spelling.
      if (fsErrorCode(e) !== 'EEXIST' || isRecordFailure(e)) throw e;
      target = await findFreeName(to, taken, from);
    }
  }
}

/**
 * Renames `from` to `to`, or to the first free suffixed variant when `to` is
 * taken on disk or in `taken`; returns the path used.
 */
export async function renameSafely(from: string, to: string, taken: Set<string> = new Set(), options: MoveOptions = {}): Promise<string> {
  return (await renameTracked(from, to, taken, options)).to;
}

/**
 * Renames each entry in order with one shared taken set; each done entry
 * carries the moved file's identity (`id`). A file that fails goes to
 * `onError` and the next follows; a crash record that cannot be written or a
 * failing progress callback ends the run.
 */
export async function applyRenames(
  list: readonly HistoryEntry[],
  onError: (entry: HistoryEntry, error: unknown) => void,
  onProgress: (entry: HistoryEntry, index: number) => void,
  journal?: string,
): Promise<HistoryEntry[]> {
  const taken = new Set<string>();
  const done: HistoryEntry[] = [];
  for (let i = 0; i < list.length; i++) {
    const entry = list[i];
    onProgress(entry, i);
    try {
      const moved = await renameTracked(entry.from, entry.to, taken, { journal });
      done.push(moved.id ? { from: entry.from, to: moved.to, id: moved.id } : { from: entry.from, to: moved.to });
    } catch (e) {
      if (isRecordFailure(e)) throw e;
      onError(entry, e);
    }
  }
  return done;
}

/** Why undo left an entry where it is. */
export type UndoReason = 'taken' | 'changed' | 'missing' | 'failed';

export interface NotRestored {
  entry: HistoryEntry;
  reason: UndoReason;
  /** For 'failed': the cause in plain words. */
  detail?: string;
}

/** What undo did with the history. */
export interface UndoResult {
  /** Entries moved back. */
  restored: HistoryEntry[];
  /** One per file that stays where it is, with the reason. */
  notRestored: NotRestored[];
  /** The entries the history keeps (not restored, oldest first). */
  kept: HistoryEntry[];
}

async function isFileAt(path: string, id: FileId): Promise<boolean> {
  try {
    return sameFileId((await fsImpl.stat(path)).id, id);
  } catch {
    return false;
  }
}

/**
 * Moves every entry back, newest first. Never replaces a file at an old
 * path, and never moves a file that is not the one the entry renamed: an
 * entry with the file's identity moves only that file; older entries keep
 * the check by name. An entry whose file is already at its old path (a
 * record written just before a crash) is dropped. When an entry stays, the
 * older entries of the same file stay too. Never fails.
 */
export async function undoRenames(list: readonly HistoryEntry[]): Promise<UndoResult> {
  const restored: HistoryEntry[] = [];
  const notRestored: NotRestored[] = [];
  const keep = new Set<HistoryEntry>();
  // Paths where the file of a kept entry is known not to be.
  const stuck = new Set<string>();
  for (let i = list.length - 1; i >= 0; i--) {
    const entry = list[i];
    if (entry.from === entry.to) continue;
    if (stuck.has(entry.to)) {
      keep.add(entry);
      stuck.add(entry.from);
      continue;
    }
    let outcome: UndoOutcome;
    try {
      outcome = entry.id ? await undoOne(entry, entry.id) : await undoByName(entry);
    } catch (e) {
      outcome = { reason: 'failed', detail: reasonOf(e) };
    }
    if (outcome === 'restored') restored.push(entry);
    else if (outcome !== 'in place') {
      notRestored.push({ entry, ...outcome });
      keep.add(entry);
      stuck.add(entry.from);
    }
  }
  return { restored, notRestored, kept: list.filter((e) => keep.has(e)) };
}

type UndoOutcome = { reason: UndoReason; detail?: string } | 'restored' | 'in place';

async function undoOne(entry: HistoryEntry, id: FileId): Promise<UndoOutcome> {
  announceMove(entry.to);
  try {
    await fsImpl.rename(entry.to, entry.from, { expect: id });
    announceMoved(entry.to, entry.from);
    return 'restored';
  } catch (e) {
    const code = fsErrorCode(e);
    if (code === 'EEXIST') return { reason: 'taken' };
    if (code === 'ENOENT' || code === 'ECHANGED') {
      if (await isFileAt(entry.from, id)) return 'in place';
      return { reason: code === 'ENOENT' ? 'missing' : 'changed' };
    }
    return { reason: 'failed', detail: reasonOf(e) };
  }
}

// Entries written before files had identities: checked by name only.
async function undoByName(entry: HistoryEntry): Promise<UndoOutcome> {
  if (!(await fsImpl.exists(entry.to))) return (await fsImpl.exists(entry.from)) ? 'in place' : { reason: 'missing' };
  const caseOnly = entry.from.toLowerCase() === entry.to.toLowerCase();
  if (!caseOnly && (await fsImpl.exists(entry.from))) return { reason: 'taken' };
  announceMove(entry.to);
  try {
    await fsImpl.rename(entry.to, entry.from);
    announceMoved(entry.to, entry.from);
    return 'restored';
  } catch (e) {
    return fsErrorCode(e) === 'EEXIST' ? { reason: 'taken' } : { reason: 'failed', detail: reasonOf(e) };
  }
}

/** The path of the file renamed to `stem` in its own folder, its extension kept. */
export function targetPathFor(path: string, stem: string): string {
  const { dir, name } = splitPath(path);
  const dot = name.lastIndexOf('.');
  return `${dir}${stem}${dot < 0 ? '' : name.slice(dot)}`;
}
