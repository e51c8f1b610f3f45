// Small records of the window kept in web storage, read defensively.
import { DEFAULT_OLLAMA_MODEL } from '../ai/settings';
import type { AiSettings } from '../ai/types';
import { readStoredText, webStorage, writeStoredText, type StoreReader, type StoreWriter } from '../common/storage';

export const XMP_KEY = 'sv_xmp';
export const RECENT_FOLDERS_KEY = 'sv_recent_folders';
export const RECENT_FOLDERS_MAX = 4;
const AI_SETTINGS_KEY = 'sv_ai_settings';

type Reader = StoreReader;
type Writer = StoreWriter;

const read = (store: Reader, key: string) => readStoredText(key, store);

function write(store: Writer, key: string, value: string): void {
  // a failed write is ignored
  writeStoredText(key, value, store);
}

/**
 * The settings as far as web storage knows them (the two keys come later from
 * the credential store): the stored object over the defaults.
 */
export function readStoredAiSettings(store: Reader = webStorage()): AiSettings {
  const base: AiSettings = { provider: 'builtin', model: DEFAULT_OLLAMA_MODEL };
  try {
    const raw = read(store, AI_SETTINGS_KEY);
    if (!raw) return base;
    const v: unknown = JSON.parse(raw);
    if (!v || typeof v !== 'object' || Array.isArray(v)) return base;
    const merged: AiSettings = { ...base, ...(v as Record<string, unknown>) };
    delete merged.apiKey;
    delete merged.amapKey;
    return merged;
  } catch {
    return base;
  }
}

export function loadWriteXmp(store: Reader = webStorage()): boolean {
  return read(store, XMP_KEY) === '1';
}

export function saveWriteXmp(on: boolean, store: Writer = webStorage()): void {
  write(store, XMP_KEY, on ? '1' : '0');
}

/** The stored folder texts, the first four; anything but an array gives none. */
export function loadRecentFolders(store: Reader = webStorage()): string[] {
  try {
    const raw = read(store, RECENT_FOLDERS_KEY);
    if (raw == null) return [];
    const v: unknown = JSON.parse(raw);
    if (!Array.isArray(v)) return [];
    return v.filter((x): x is string => typeof x === 'string').slice(0, RECENT_FOLDERS_MAX);
  } catch {
    return [];
  }
}

function folderKey(path: string): string {
  return path.toLowerCase().replace(/\/+$/, '');
}

/** The given paths first, then the older entries that differ from all of them; at most four. */
export function nextRecentFolders(previous: readonly string[], paths: readonly string[]): string[] {
  const given = new Set(paths.map(folderKey));
  return [...paths, ...previous.filter((p) => !given.has(folderKey(p)))].slice(0, RECENT_FOLDERS_MAX);
}

export function saveRecentFolders(list: readonly string[], store: Writer = webStorage()): void {
  write(store, RECENT_FOLDERS_KEY, JSON.stringify(list));
}

/**
 * The folders of the batch on screen, kept so that a page loaded again after
 * its web process died can open them again; a page started afresh forgets
 * them (a batch does not outlive the program).
 */
export const OPEN_FOLDERS_KEY = 'sv_open_folders';
/** At most this many folders, and this many characters of them. */
export const OPEN_FOLDERS_MAX = 100;
export const OPEN_FOLDERS_MAX_CHARS = 32 * 1024;

/** The leading folders that fit within the bounds. */
function boundedFolders(list: readonly unknown[]): string[] {
  const out: string[] = [];
  let chars = 0;
  for (const f of list) {
    if (out.length >= OPEN_FOLDERS_MAX) break;
    if (typeof f !== 'string' || !f) continue;
    chars += f.length;
    if (chars > OPEN_FOLDERS_MAX_CHARS) break;
    out.push(f);
  }
  return out;
}

export function saveOpenFolders(folders: readonly string[], store: Writer = webStorage()): void {
  write(store, OPEN_FOLDERS_KEY, JSON.stringify(boundedFolders(folders)));
}

/** The stored folders (texts only, within the bounds); anything but an array gives none. */
export function loadOpenFolders(store: Reader = webStorage()): string[] {
  try {
    const raw = read(store, OPEN_FOLDERS_KEY);
    if (raw == null) return [];
    const v: unknown = JSON.parse(raw);
    return Array.isArray(v) ? boundedFolders(v) : [];
  } catch {
    return [];
  }
}

/**
 * The folder the watcher watches, kept beside the open folders so that the
 * page loaded again watches it again. Present while a watcher runs; an empty
 * list says one ran on a folder too long to keep.
 */
export const WATCHED_FOLDERS_KEY = 'sv_watched_folders';

export function saveWatchedFolders(folders: readonly string[], store: Writer = webStorage()): void {
  write(store, WATCHED_FOLDERS_KEY, JSON.stringify(boundedFolders(folders)));
}

/** The watched folders within the bounds, or null when no watcher ran. */
export function loadWatchedFolders(store: Reader = webStorage()): string[] | null {
  const raw = read(store, WATCHED_FOLDERS_KEY);
  if (raw == null) return null;
  // Kept but unreadable: a watcher ran, on a folder not known any more.
  try {
    const v: unknown = JSON.parse(raw);
    return Array.isArray(v) ? boundedFolders(v) : [];
  } catch {
    return [];
  }
}

type Remover = Pick<Storage, 'removeItem'> | null | undefined;

function remove(store: Remover, key: string): void {
  try {
    store?.removeItem(key);
  } catch {
    // storage refused: nothing was kept either
  }
}

export function forgetWatchedFolders(store: Remover = webStorage()): void {
  remove(store, WATCHED_FOLDERS_KEY);
  remove(store, WATCHED_KNOWN_KEY);
}

/**
 * The files the watcher knows in its folder, as paths below it: the page
 * loaded again tells the files that came while it was dead from the others.
 * A set beyond the bound is not kept; that page then knows every file it finds.
 */
export const WATCHED_KNOWN_KEY = 'sv_watched_known';
export const WATCHED_KNOWN_MAX_CHARS = 1024 * 1024;

export function saveWatchedKnown(root: string, known: Iterable<string>, store: Writer & Remover = webStorage()): void {
  const prefix = root.replace(/\/+$/, '') + '/';
  const below: string[] = [];
  let chars = 0;
  for (const path of known) {
    if (!path.startsWith(prefix)) continue;
    const rel = path.slice(prefix.length);
    chars += rel.length + 3;
    if (chars > WATCHED_KNOWN_MAX_CHARS) {
      remove(store, WATCHED_KNOWN_KEY);
      return;
    }
    below.push(rel);
  }
  write(store, WATCHED_KNOWN_KEY, JSON.stringify({ root, files: below }));
}

/** The known files of the watcher of `root` as full paths, or null when none are kept for that folder. */
export function loadWatchedKnown(root: string, store: Reader = webStorage()): Set<string> | null {
  try {
    const raw = read(store, WATCHED_KNOWN_KEY);
    if (raw == null) return null;
    const v: unknown = JSON.parse(raw);
    if (!v || typeof v !== 'object') return null;
    const { root: kept, files } = v as { root?: unknown; files?: unknown };
    if (kept !== root || !Array.isArray(files)) return null;
    const prefix = root.replace(/\/+$/, '') + '/';
    return new Set(files.filter((f): f is string => typeof f === 'string' && f !== '').map((f) => prefix + f));
  } catch {
    return null;
  }
}

/**
 * Files of the batch outside its folders (dropped on their own, or added by
 * the watcher from a folder the batch does not hold), kept beside the open
 * folders for the same page.
 */
export const OPEN_FILES_KEY = 'sv_open_files';
export const OPEN_FILES_MAX_CHARS = 256 * 1024;

/** The leading paths that fit within the bound. */
function boundedFiles(list: readonly unknown[]): string[] {
  const out: string[] = [];
  let chars = 0;
  for (const f of list) {
    if (typeof f !== 'string' || !f) continue;
    chars += f.length;
    if (chars > OPEN_FILES_MAX_CHARS) break;
    out.push(f);
  }
  return out;
}

export function saveOpenFiles(paths: readonly string[], store: Writer = webStorage()): void {
  write(store, OPEN_FILES_KEY, JSON.stringify(boundedFiles(paths)));
}

export function loadOpenFiles(store: Reader = webStorage()): string[] {
  try {
    const raw = read(store, OPEN_FILES_KEY);
    if (raw == null) return [];
    const v: unknown = JSON.parse(raw);
    return Array.isArray(v) ? boundedFiles(v) : [];
  } catch {
    return [];
  }
}

/** Forgets the open folders and files and the watched folder: a page started afresh has none. */
export function forgetOpenFolders(store: Remover = webStorage()): void {
  remove(store, OPEN_FOLDERS_KEY);
  remove(store, OPEN_FILES_KEY);
  remove(store, WATCHED_FOLDERS_KEY);
  remove(store, WATCHED_KNOWN_KEY);
}
