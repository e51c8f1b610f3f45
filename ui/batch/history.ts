// The rename history file, XMP sidecars and the rename log.
import { appDataDir, join } from '../shell/path';
import { exists, fsErrorCode, mkdir, readTextFile, remove, rename, toFsError, writeTextFile, type FileId } from '../shell/fs';
import type { FileItem } from './types';
import { baseName, folderPart, joinPath } from './walk';
import { withoutTrailingSlash } from '../common/paths';

/** One performed rename or move. */
export interface HistoryEntry {
  from: string;
  to: string;
  /** The file moved, so that undo moves only that file (absent in older histories). */
  id?: FileId;
  /**
   * The folder that was made for this move (a sorting or person folder);
   * undo removes it once it is empty. Absent in older histories.
   */
  madeFolder?: string;
}

export interface XmpInfo {
  title: string;
  description?: string;
  keywords?: string[];
}

export interface RenameLogEntry {
  orig: string;
  named: string;
  gps?: string;
  summary?: string;
}

export const HISTORY_FILE_NAME = 'rename-history.json';
/**
 * Renames of an apply still running, one JSON line each, appended before each
 * rename so that a crash mid-apply keeps the record; folded into the history
 * on the next load.
 */
export const JOURNAL_FILE_NAME = 'rename-history.pending';

let historyPathTask: Promise<string> | null = null;

/** Full path of the history file; the first call creates the data folder. */
export function historyFilePath(): Promise<string> {
  if (!historyPathTask) {
    historyPathTask = (async () => {
      const dir = await appDataDir();
      try {
        await mkdir(dir, { recursive: true });
      } catch {
        // a later write reports nothing either; loading still works
      }
      return join(dir, HISTORY_FILE_NAME);
    })();
    historyPathTask.catch(() => (historyPathTask = null));
  }
  return historyPathTask;
}

/** Where an apply records each rename before the file moves. */
export async function journalFilePath(): Promise<string> {
  const path = await historyFilePath();
  return joinPath(path.slice(0, path.length - HISTORY_FILE_NAME.length).replace(/\/$/, ''), JOURNAL_FILE_NAME);
}

function isEntry(value: unknown): value is HistoryEntry {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  return typeof v.from === 'string' && typeof v.to === 'string';
}

/** Entries of a history text: objects with text `from` and `to`, kept whole. */
export function parseHistory(text: string): HistoryEntry[] {
  try {
    const parsed: unknown = JSON.parse(text);
    return Array.isArray(parsed) ? parsed.filter(isEntry) : [];
  } catch {
    return [];
  }
}

function entryOf(v: HistoryEntry): HistoryEntry {
  const e: HistoryEntry = isId(v.id) ? { from: v.from, to: v.to, id: v.id } : { from: v.from, to: v.to };
  if (typeof v.madeFolder === 'string' && v.madeFolder) e.madeFolder = v.madeFolder;
  return e;
}

/** A journal line saying a folder was made for the moves that follow it. */
interface FolderRecord {
  madeFolder: string;
}

function isFolderRecord(value: unknown): value is FolderRecord {
  const v = value as Record<string, unknown> | null;
  return !!v && typeof v === 'object' && typeof v.madeFolder === 'string' && v.madeFolder !== '' && !('from' in v);
}

function isId(v: unknown): v is FileId {
  const x = v as Record<string, unknown> | null;
  return !!x && typeof x === 'object' && typeof x.dev === 'string' && typeof x.ino === 'string' && typeof x.size === 'number' && typeof x.mtime === 'string';
}

/**
 * Journal lines that parse as entries. A line cut short (a crash, a full
 * disk) is skipped; a whole record glued onto its end is still found.
 */
export function parseJournal(text: string): HistoryEntry[] {
  const out: HistoryEntry[] = [];
  // Folders made so far: a move from elsewhere into one of them made it need it.
  const made = new Set<string>();
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    for (let at = 0; at >= 0; at = line.indexOf('{', at + 1)) {
      try {
        const v: unknown = JSON.parse(line.slice(at));
        if (isFolderRecord(v)) made.add(withoutTrailingSlash(v.madeFolder));
        if (isEntry(v)) {
          const e = entryOf(v);
          const into = withoutTrailingSlash(folderPart(e.to));
          if (!e.madeFolder && made.has(into) && withoutTrailingSlash(folderPart(e.from)) !== into) e.madeFolder = into;
          out.push(e);
        }
        break;
      } catch {
        // torn: try from the next brace
      }
    }
  }
  return out;
}

/** Journal entries not already at the end of the history (a crash after the save). */
export function mergeJournal(history: HistoryEntry[], journal: readonly HistoryEntry[]): HistoryEntry[] {
  const tail = history.slice(Math.max(0, history.length - journal.length));
  const recorded = new Set(tail.map((e) => `${e.from}\u0000${e.to}`));
  return [...history, ...journal.filter((e) => !recorded.has(`${e.from}\u0000${e.to}`))];
}

async function writeHistory(list: readonly HistoryEntry[]): Promise<void> {
  await writeTextFile(await historyFilePath(), JSON.stringify(list, null, 2));
}

/** What loading found: the entries, and a message for the user when the file could not be read. */
export interface LoadedHistory {
  entries: HistoryEntry[];
  notice?: string;
  /** Renames of an interrupted apply found in its crash record and added to the history. */
  journaled?: number;
}

// Set while a history file that could not be read is still in place: saving
// over it would lose it.
let unreadableHistory: string | null = null;

const stamp = () => logStamp(new Date());

/**
 * Puts an unreadable history file aside under a new name (never replacing
 * anything); the message for the user.
 */
async function keepAside(path: string, why: string): Promise<string> {
  const dir = path.slice(0, path.length - HISTORY_FILE_NAME.length);
  for (let n = 0; n < 20; n++) {
    const name = `rename-history.unreadable-${stamp()}${n ? `-${n}` : ''}.json`;
    try {
      await rename(path, `${dir}${name}`);
      unreadableHistory = null;
      return `改名历史文件读不出来（${why}），已原样另存为「${name}」（在程序数据文件夹里），没有覆盖它；其中记下的改名暂时不能一键恢复`;
    } catch (e) {
      if (fsErrorCode(e) !== 'EEXIST') {
        unreadableHistory = path;
        return `改名历史文件读不出来（${why}），也没能把它挪开（${toFsError(e).reason}）；为免覆盖它，新的改名暂不记入历史`;
      }
    }
  }
  unreadableHistory = path;
  return `改名历史文件读不出来（${why}），也没能把它挪开；为免覆盖它，新的改名暂不记入历史`;
}

/**
 * The history, with the renames of an interrupted apply folded in. A file
 * that exists but cannot be read as a list is kept aside and reported, never
 * overwritten. Never fails.
 */
export async function loadHistoryReport(): Promise<LoadedHistory> {
  let history: HistoryEntry[] = [];
  let notice: string | undefined;
  const path = await historyFilePath().catch(() => null);
  if (!path) return { entries: [] };
  let text: string | null = null;
  try {
    text = await readTextFile(path);
  } catch (e) {
    // A missing file is an empty history; one that is there but unreadable is not.
    if (await exists(path).catch(() => false)) notice = await keepAside(path, toFsError(e).reason);
  }
  if (text !== null) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = undefined;
    }
    if (Array.isArray(parsed)) history = parsed.filter(isEntry);
    else notice = await keepAside(path, '内容不完整或不是改名记录');
  }
  let journal: HistoryEntry[] = [];
  try {
    journal = parseJournal(await readTextFile(await journalFilePath()));
  } catch {
    return { entries: history, notice };
  }
  const merged = mergeJournal(history, journal);
  if (merged.length !== history.length) {
    if ((await saveHistory(merged)) === null) await clearJournal();
  } else {
    await clearJournal();
  }
  return { entries: merged, notice, journaled: merged.length - history.length };
}

/** The history, with the renames of an interrupted apply folded in. Never fails. */
export async function loadHistory(): Promise<HistoryEntry[]> {
  return (await loadHistoryReport()).entries;
}

/** Writes the whole list; null when written, else why not. Never fails. */
export async function saveHistory(list: readonly HistoryEntry[]): Promise<string | null> {
  if (unreadableHistory) return '原来的历史文件读不出来，为免覆盖它没有写入';
  try {
    await writeHistory(list);
    return null;
  } catch (e) {
    return toFsError(e).reason;
  }
}

/** Records a rename about to happen. Fails when the record cannot be written. */
export async function appendJournal(entry: HistoryEntry): Promise<void> {
  // Each record on its own line, even after one cut short.
  await writeTextFile(await journalFilePath(), `\n${JSON.stringify(entryOf(entry))}\n`, { append: true });
}

/**
 * Notes in the journal that `folder` was just made for the moves that
 * follow, so that undo can remove it after a restart too. A note that cannot
 * be written costs only that.
 */
export async function recordMadeFolder(journal: string, folder: string): Promise<void> {
  try {
    await writeTextFile(journal, `\n${JSON.stringify({ madeFolder: folder })}\n`, { append: true });
  } catch {
    // the moves' own records still stop them if the journal is unwritable
  }
}

/** Drops the journal once its renames are in the history file. */
export async function clearJournal(): Promise<void> {
  try {
    await remove(await journalFilePath());
  } catch {
    // none there
  }
}

export function xmlEscape(text: string | null | undefined): string {
  return (text ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

const NS_RDF = 'http://www.w3.org/1999/02/22-rdf-syntax-ns#';
const NS_DC = 'http://purl.org/dc/elements/1.1/';
const NS_PHOTOSHOP = 'http://ns.adobe.com/photoshop/1.0/';

/** The XMP packet of a sidecar. */
export function buildXmp(info: XmpInfo): string {
  const title = xmlEscape(info.title);
  const description = info.description ? xmlEscape(info.description) : title;
  const keywords = info.keywords && info.keywords.length ? info.keywords : [info.title];
  const items = keywords
    .map((k) => xmlEscape(k))
    .filter((k) => k !== '')
    .map((k) => `<rdf:li>${k}</rdf:li>`)
    .join('');
  const lines = [
    `<?xpacket begin="\uFEFF" id="W5M0MpCehiHzreSzNTczkc9d"?>`,
    `<x:xmpmeta xmlns:x="adobe:ns:meta/">`,
    ` <rdf:RDF xmlns:rdf="${NS_RDF}">`,
    `  <rdf:Description rdf:about=""`,
    `    xmlns:dc="${NS_DC}"`,
    `    xmlns:photoshop="${NS_PHOTOSHOP}">`,
    `   <dc:title><rdf:Alt><rdf:li xml:lang="x-default">${title}</rdf:li></rdf:Alt></dc:title>`,
    `   <dc:description><rdf:Alt><rdf:li xml:lang="x-default">${description}</rdf:li></rdf:Alt></dc:description>`,
    `   <dc:subject><rdf:Bag>${items}</rdf:Bag></dc:subject>`,
    `   <photoshop:Headline>${title}</photoshop:Headline>`,
    `  </rdf:Description>`,
    ` </rdf:RDF>`,
    `</x:xmpmeta>`,
    `<?xpacket end="w"?>`,
  ];
  return lines.map((l) => `${l}\n`).join('');
}

// buildXmp's packet with any values: a sidecar this application wrote.
const OWN_SIDECAR = (() => {
  const mark = '\u0000';
  const escape = (t: string) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const any = '[^\\n]*';
  const src = escape(buildXmp({ title: mark, description: mark, keywords: [mark] }))
    .replace(escape(`<rdf:li>${mark}</rdf:li>`), any)
    .split(mark)
    .join(any);
  return new RegExp(`^${src}$`);
})();

export function isOwnSidecar(text: string): boolean {
  return OWN_SIDECAR.test(text);
}

/** Message of a sidecar left alone because another program wrote it. */
export const MSG_FOREIGN_SIDECAR = '已有别的程序写的同名描述文件，为免覆盖没有改动它';

/**
 * Writes "{file}.xmp" next to the file; returns its path. Replaces only a
 * sidecar this application wrote; a new one appears whole or not at all.
 */
export async function writeXmpSidecar(path: string, info: XmpInfo): Promise<string> {
  const sidecar = `${path}.xmp`;
  const packet = buildXmp(info);
  if (await exists(sidecar)) {
    if (!isOwnSidecar(await readTextFile(sidecar))) throw new Error(MSG_FOREIGN_SIDECAR);
    await writeTextFile(sidecar, packet);
    return sidecar;
  }
  const tmp = `${folderPart(path)}.sorvio-xmp-${Math.random().toString(36).slice(2, 12)}.xmp`;
  await writeTextFile(tmp, packet);
  try {
    await rename(tmp, sidecar);
  } catch (e) {
    await remove(tmp).catch(() => {});
    if (fsErrorCode(e) === 'EEXIST') throw new Error(MSG_FOREIGN_SIDECAR);
    throw e;
  }
  return sidecar;
}

const two = (n: number) => String(n).padStart(2, '0');

/** "YYYYMMDD_HHMMSS" in local time. */
export function logStamp(d: Date): string {
  return `${String(d.getFullYear()).padStart(4, '0')}${two(d.getMonth() + 1)}${two(d.getDate())}_${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
}

/** The text of a rename log made at `now`. */
export function renameLogText(entries: readonly RenameLogEntry[], now: Date): string {
  const lines = [`命名记录 · 共 ${entries.length} 个文件`, `生成时间：${now.toLocaleString('zh-CN')}`, '—— 由 灵序坊 Sorvio 生成', ''];
  entries.forEach((e, i) => {
    lines.push(`${i + 1}. ${e.orig}`);
    lines.push(`   → ${e.named}${e.gps ? `（${e.gps}）` : ''}`);
    if (e.summary) lines.push(`   ${e.summary}`);
  });
  return lines.join('\n');
}

/** Writes "命名记录_{stamp}.txt" into `folder`; returns its path. */
export async function writeRenameLog(folder: string, entries: readonly RenameLogEntry[], now = new Date()): Promise<string> {
  const path = await join(folder, `命名记录_${logStamp(now)}.txt`);
  await writeTextFile(path, renameLogText(entries, now));
  return path;
}

export interface RenameLogContext {
  items: readonly FileItem[];
  loadedRoots: readonly string[];
  folder: string;
  isPreviewMode: boolean;
  setToolsMessage(text: string): void;
  setStatusText(text: string): void;
  writeLog?: typeof writeRenameLog;
}

function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** The tools tab's "生成记录". */
export async function saveRenameLog(ctx: RenameLogContext): Promise<void> {
  if (ctx.items.length === 0) {
    ctx.setToolsMessage('还没选文件夹。先关掉这里选一个文件夹再回来');
    return;
  }
  const entries: RenameLogEntry[] = ctx.items
    .filter((it) => it.suggested)
    .map((it) => {
      const e: RenameLogEntry = { orig: it.name, named: it.suggested };
      if (it.gps) e.gps = it.gps;
      if (it.summary) e.summary = it.summary;
      return e;
    });
  if (entries.length === 0) {
    ctx.setToolsMessage('这批还没有生成过名字。先点「智能命名」，生成完再来存记录');
    ctx.setStatusText('还没有已生成的命名，先点「智能命名」');
    return;
  }
  const folder = ctx.loadedRoots[0] ?? ctx.folder;
  if (!folder) {
    ctx.setToolsMessage('还没选文件夹');
    return;
  }
  if (ctx.isPreviewMode) {
    ctx.setToolsMessage('预览模式：正式版会在文件夹里写出一个 txt 记录');
    return;
  }
  try {
    const path = await (ctx.writeLog ?? writeRenameLog)(folder, entries);
    const name = baseName(path);
    ctx.setToolsMessage(`已存好「${name}」，就放在这个文件夹里。里面是「原名 → 新名」的对照，方便以后翻查。`);
    ctx.setStatusText(`已生成命名记录：${name}`);
  } catch (e) {
    ctx.setToolsMessage(`没写成功：${errorMessage(e)}（文件夹可能没有写入权限）`);
  }
}
