// "应用新名称" and "恢复原名": the batch's renames with their bookkeeping.
import { clearJournal, journalFilePath, mergeJournal, parseJournal, saveHistory, writeXmpSidecar, type HistoryEntry, type XmpInfo } from './history';
import { applyRenames, byteLength, fitStem, targetPathFor, undoRenames, type NotRestored } from './rename';
import { errorText } from '../common/errors';
import { removeMadeFolders } from './sort';
import { exists as shellExists, readTextFile } from '../shell/fs';
import type { FileItem } from './types';
import { baseName, extOf } from './walk';
import { readableName } from '../common/paths';
import { readStoredJson, webStorage, writeStoredJson, type StoreReader, type StoreWriter } from '../common/storage';

export const RENAME_STATS_KEY = 'sv_stats_v1';
export const RENAME_MILESTONES: readonly number[] = [10, 50, 100, 300, 1000, 3000, 10000];

export const MSG_NOTHING_TO_APPLY = '没有可应用的名称（先生成或填写新名称）';
export const MSG_UNDONE = '已恢复原名';

/** Files renamed so far; 0 when absent or unreadable. */
export function loadRenameStats(store: StoreReader = webStorage()): number {
  const v = readStoredJson(RENAME_STATS_KEY, store);
  const total = v && typeof v === 'object' ? (v as { total?: unknown }).total : undefined;
  return typeof total === 'number' && Number.isFinite(total) && total > 0 ? Math.floor(total) : 0;
}

export function saveRenameStats(total: number, store: StoreWriter = webStorage()): void {
  // a lost count is not worth a message
  writeStoredJson(RENAME_STATS_KEY, { total }, store);
}

/** The first milestone above `before` and at most `after`. */
export function crossedMilestone(before: number, after: number): number | undefined {
  return RENAME_MILESTONES.find((m) => m > before && m <= after);
}

type Update<T> = T | ((prev: T) => T);

export interface ApplyContext {
  items: readonly FileItem[];
  finalNames: readonly string[];
  renameHistory: readonly HistoryEntry[];
  writeXmp: boolean;
  renameStats: number;
  isPreviewMode: boolean;
  applyingRef: { current: boolean };
  setApplying(on: boolean): void;
  setApplyingPath(path: string | null): void;
  setItems(update: Update<FileItem[]>): void;
  setRenameHistory(update: Update<HistoryEntry[]>): void;
  setRenameStats(total: number): void;
  setStatusText(text: string): void;
  /** Defaults: the sidecar writer, the counter store. */
  writeSidecar?: (path: string, info: XmpInfo) => Promise<unknown>;
  /** Told of every rename, for what is kept by path elsewhere (the face cache); the window passes it. */
  migrateFaceCache?: (pairs: HistoryEntry[]) => void;
  saveStats?: (total: number) => void;
}

/** Description of a sidecar: summary, region and capture date, the empty ones left out. */
export function sidecarDescription(item: FileItem): string {
  return [item.summary, item.gps, item.date ? `拍摄于 ${item.date}` : ''].filter((s) => s).join(' · ');
}

/**
 * The renames an apply wants: each named row to its final stem, the stem cut
 * so that it fits in a file name with its extension and a "-99" suffix (a
 * stem shared by a pair is cut for the longer extension, so both keep it).
 */
export function wantedRenames(items: readonly FileItem[], finalNames: readonly string[]): HistoryEntry[] {
  const extBytes = (path: string) => {
    const name = baseName(path);
    const dot = name.lastIndexOf('.');
    return dot < 0 ? 0 : byteLength(name.slice(dot));
  };
  const longestExt = new Map<string, number>();
  items.forEach((item, i) => {
    const stem = finalNames[i];
    if (item.suggested && stem) longestExt.set(stem, Math.max(longestExt.get(stem) ?? 0, extBytes(item.path)));
  });
  // A pair moves only together: while one of its files has no final name yet
  // (its partner is named when the naming run ends), neither is renamed.
  const pairReady = new Map<string, boolean>();
  items.forEach((item, i) => {
    if (item.pairId) pairReady.set(item.pairId, (pairReady.get(item.pairId) ?? true) && !!item.suggested && !!finalNames[i]);
  });
  const wanted: HistoryEntry[] = [];
  items.forEach((item, i) => {
    const stem = finalNames[i];
    if (item.pairId && !pairReady.get(item.pairId)) return;
    if (item.suggested && stem) wanted.push({ from: item.path, to: targetPathFor(item.path, fitStem(stem, longestExt.get(stem)!)) });
  });
  return wanted;
}

/** Gives every named row its final name. */
export async function handleApply(ctx: ApplyContext): Promise<void> {
  // A second click before the window has greyed the button: the running apply owns the files.
  if (ctx.applyingRef.current) return;
  const wanted = wantedRenames(ctx.items, ctx.finalNames);
  if (wanted.length === 0) {
    ctx.setStatusText(MSG_NOTHING_TO_APPLY);
    return;
  }

  const failures: { from: string; message: string }[] = [];
  let done: HistoryEntry[];
  let journal = '';
  ctx.applyingRef.current = true;
  ctx.setApplying(true);
  try {
    // Each rename's record goes to disk before its file moves.
    journal = await journalFilePath();
    done = await applyRenames(
      wanted,
      (entry, error) => failures.push({ from: entry.from, message: errorText(error) }),
      (entry) => ctx.setApplyingPath(entry.from),
      journal,
    );
  } catch (e) {
    ctx.setApplyingPath(null);
    const saveError = await keepInterruptedRecord(ctx, journal);
    ctx.setStatusText(`应用失败：${(e != null && errorText(e)) || '未知错误'}${historyNote(saveError)}`);
    return;
  } finally {
    ctx.applyingRef.current = false;
    ctx.setApplying(false);
  }

  ctx.setApplyingPath(null);
  if (done.length === 0) {
    await clearJournal();
    ctx.setStatusText(`应用失败：${failures[0]?.message ?? '请检查文件是否被其他程序占用'}`);
    return;
  }

  const history = [...ctx.renameHistory, ...done];
  ctx.setRenameHistory(history);
  // The journal stays until the history holds its renames.
  const saveError = await saveHistory(history);
  if (saveError === null) await clearJournal();

  const moved = new Map(done.map((e) => [e.from, e.to]));
  ctx.setItems((prev) => prev.map((it) => (moved.has(it.path) ? { ...it, path: moved.get(it.path)! } : it)));

  ctx.migrateFaceCache?.(done.map((e) => ({ from: e.from, to: e.to })));

  let written = 0;
  let failedSidecars = 0;
  if (ctx.writeXmp && !ctx.isPreviewMode) {
    const byPath = new Map(ctx.items.map((it) => [it.path, it]));
    const write = ctx.writeSidecar ?? writeXmpSidecar;
    for (const entry of done) {
      const item = byPath.get(entry.from);
      if (!item?.suggested) continue;
      try {
        await write(entry.to, { title: item.suggested, description: sidecarDescription(item) });
        written++;
      } catch {
        failedSidecars++;
      }
    }
  }
  const sidecarNote = written > 0 ? ` · 另外存了 ${written} 份描述文件${failedSidecars > 0 ? `（${failedSidecars} 份没存上）` : ''}` : '';

  const n = done.length;
  const total = ctx.renameStats + n;
  if (!ctx.isPreviewMode) {
    ctx.setRenameStats(total);
    (ctx.saveStats ?? saveRenameStats)(total);
  }
  const milestone = crossedMilestone(ctx.renameStats, total);
  const countNote = ` · 累计已整理 ${total} 个文件${milestone !== undefined ? `（跨过 ${milestone} 个关口）` : ''}`;

  const f = failures.length;
  ctx.setStatusText(
    (f > 0
      ? `已应用 ${n} 个，失败 ${f} 个（多为文件被看图软件/资源管理器占用，关闭后重点「应用新名称」即可补改剩余）${countNote}`
      : `已应用 ${n} 个新名称${sidecarNote}${countNote}`) + historyNote(saveError),
  );
}

/** The note on a history that could not be saved; "" when it was. */
function historyNote(saveError: string | null): string {
  return saveError === null ? '' : ` · 注意：改名历史没存上（${saveError}）`;
}

/**
 * A run that broke off: every rename recorded before its move is kept in the
 * history (one that did not happen is dropped by undo), and the rows whose
 * files did move follow them. Why the history could not be saved, or null.
 */
async function keepInterruptedRecord(ctx: ApplyContext, journal: string): Promise<string | null> {
  let intents: HistoryEntry[] = [];
  try {
    if (journal) intents = parseJournal(await readTextFile(journal));
  } catch {
    return null;
  }
  if (intents.length === 0) return null;
  const history = mergeJournal([...ctx.renameHistory], intents);
  ctx.setRenameHistory(history);
  const saveError = await saveHistory(history);
  if (saveError === null) await clearJournal();
  const moved = new Map<string, string>();
  for (const e of intents) {
    try {
      if ((await shellExists(e.to)) && !(await shellExists(e.from))) moved.set(e.from, e.to);
    } catch {
      // unknown: leave the row
    }
  }
  if (moved.size) ctx.setItems((prev) => prev.map((it) => (moved.has(it.path) ? { ...it, path: moved.get(it.path)! } : it)));
  return saveError;
}

export interface UndoContext {
  renameHistory: readonly HistoryEntry[];
  applyingRef: { current: boolean };
  setApplying(on: boolean): void;
  setItems(update: Update<FileItem[]>): void;
  setRenameHistory(update: Update<HistoryEntry[]>): void;
  setStatusText(text: string): void;
  /** Told of every file put back, as for a rename. */
  migrateFaceCache?: (pairs: HistoryEntry[]) => void;
}

/** Where the rule of undo takes a path: back through every restored entry, newest first. */
export function followBack(path: string, history: readonly HistoryEntry[], restored: ReadonlySet<HistoryEntry>): string {
  let p = path;
  for (let i = history.length - 1; i >= 0; i--) {
    const e = history[i];
    if (restored.has(e) && p === e.to) p = e.from;
  }
  return p;
}

const REASON_TEXT: Record<NotRestored['reason'], string> = {
  taken: '原来的名字已被别的文件占用',
  changed: '改名后的文件已被换掉或改动过',
  missing: '改名后的文件找不到了',
  failed: '',
};

/** The status after an undo that left files where they are. */
export function undoStatus(restored: number, notRestored: readonly NotRestored[]): string {
  if (notRestored.length === 0) return MSG_UNDONE;
  const groups = new Map<string, NotRestored[]>();
  for (const n of notRestored) {
    const why = REASON_TEXT[n.reason] || n.detail || '未知原因';
    groups.set(why, [...(groups.get(why) ?? []), n]);
  }
  const parts = [...groups].map(([why, list]) => `${list.length} 个${why}（如「${readableName(baseName(list[0].entry.to))}」→「${readableName(baseName(list[0].entry.from))}」）`);
  const head = restored > 0 ? `已恢复 ${restored} 个文件的原名` : '没有文件恢复原名';
  return `${head} · 有 ${notRestored.length} 个没恢复：${parts.join('；')}。为免覆盖或搬错文件，它们保留现在的名字，仍记在历史里，处理好后可再点「恢复原名」`;
}

/** Moves everything in the history back. */
export async function handleUndo(ctx: UndoContext): Promise<void> {
  if (ctx.applyingRef.current) return;
  ctx.applyingRef.current = true;
  ctx.setApplying(true);
  try {
    const history = [...ctx.renameHistory];
    const { restored, notRestored, kept } = await undoRenames(history);
    const back = new Set(restored);
    // Sorting and person folders made for moves now undone go once empty.
    await removeMadeFolders(restored);

    ctx.setItems((prev) =>
      prev.map((it) => {
        const p = followBack(it.path, history, back);
        if (p === it.path) return it;
        const name = readableName(baseName(p));
        const row: FileItem = { ...it, path: p, name, ext: extOf(name), suggested: '', status: 'pending' };
        delete row.error;
        return row;
      }),
    );

    // Entries not restored stay, so that nothing is forgotten.
    ctx.setRenameHistory(kept);
    const saveError = await saveHistory(kept);
    if (saveError === null) await clearJournal();

    const pairs: HistoryEntry[] = [];
    const seen = new Set<string>();
    for (const e of history) {
      if (seen.has(e.to)) continue;
      seen.add(e.to);
      const p = followBack(e.to, history, back);
      if (p !== e.to) pairs.push({ from: e.to, to: p });
    }
    ctx.migrateFaceCache?.(pairs);

    ctx.setStatusText(undoStatus(restored.length, notRestored) + historyNote(saveError));
  } finally {
    ctx.applyingRef.current = false;
    ctx.setApplying(false);
  }
}
