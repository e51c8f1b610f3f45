// The rename history file, XMP sidecars and the rename log.
import { appDataDir, join } from '../shell/path';
import { mkdir, readTextFile, remove, writeTextFile } from '../shell/fs';
import type { FileItem } from './types';
import { baseName, joinPath } from './walk';

/** One performed rename or move. */
export interface HistoryEntry {
  from: string;
  to: string;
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

async function journalFilePath(): Promise<string> {
  const path = await historyFilePath();
  return joinPath(path.slice(0, path.length - HISTORY_FILE_NAME.length).replace(/[/\\]$/, ''), JOURNAL_FILE_NAME);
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

/** Journal lines that parse as entries; a line cut short by a crash is skipped. */
export function parseJournal(text: string): HistoryEntry[] {
  const out: HistoryEntry[] = [];
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    try {
      const v: unknown = JSON.parse(line);
      if (isEntry(v)) out.push({ from: v.from, to: v.to });
    } catch {
      // torn line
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

/** The history, with the renames of an interrupted apply folded in. Never fails. */
export async function loadHistory(): Promise<HistoryEntry[]> {
  let history: HistoryEntry[] = [];
  try {
    history = parseHistory(await readTextFile(await historyFilePath()));
  } catch {
    history = [];
  }
  let journal: HistoryEntry[] = [];
  try {
    journal = parseJournal(await readTextFile(await journalFilePath()));
  } catch {
    return history;
  }
  const merged = mergeJournal(history, journal);
  try {
    if (merged.length !== history.length) await writeHistory(merged);
    await clearJournal();
  } catch {
    // the journal stays and is folded in again next time
  }
  return merged;
}

/** Writes the whole list; true when it was written. Never fails. */
export async function saveHistory(list: readonly HistoryEntry[]): Promise<boolean> {
  try {
    await writeHistory(list);
    return true;
  } catch {
    return false;
  }
}

/** Records a rename about to happen. Fails when the record cannot be written. */
export async function appendJournal(entry: HistoryEntry): Promise<void> {
  await writeTextFile(await journalFilePath(), `${JSON.stringify({ from: entry.from, to: entry.to })}\n`, { append: true });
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

/** Writes "{file}.xmp" next to the file; returns its path. */
export async function writeXmpSidecar(path: string, info: XmpInfo): Promise<string> {
  const sidecar = `${path}.xmp`;
  await writeTextFile(sidecar, buildXmp(info));
  return sidecar;
}

const two = (n: number) => String(n).padStart(2, '0');

/** "YYYYMMDD_HHMMSS" in local time. */
export function logStamp(d: Date): string {
  return `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}_${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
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
