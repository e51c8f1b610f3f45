// The replace bar: one text replaced (or deleted) in every proposed name, and
// the last changes taken back.
import type { FileItem } from './types';

type Update<T> = T | ((prev: T) => T);

/** Path → the `suggested` a row had before the latest replace that changed it. */
export type ReplaceUndoMap = Record<string, string>;

export const DELETED_MARK = '（删除）';

/** The key of a replace; while it equals the last one, the same replace cannot run again. */
export function replaceKey(find: string, replacement: string): string {
  return `${find}→${replacement}`;
}

/** Whether "应用到全部" can run with these inputs. */
export function canReplace(find: string, replacement: string, lastReplaceKey: string): boolean {
  return find !== '' && replaceKey(find, replacement) !== lastReplaceKey;
}

export interface ReplaceOutcome {
  items: FileItem[];
  /** Old `suggested` of the rows changed, by path. */
  before: ReplaceUndoMap;
  changed: number;
}

/** Replaces every occurrence of `find` (plain, case-sensitive) in each row's `suggested`. */
export function replaceInNames(items: readonly FileItem[], find: string, replacement: string): ReplaceOutcome {
  const before: ReplaceUndoMap = {};
  let changed = 0;
  const next = items.map((it) => {
    const s = it.suggested ?? '';
    if (!find || !s.includes(find)) return it;
    before[it.path] = s;
    changed++;
    return { ...it, suggested: s.split(find).join(replacement) };
  });
  return { items: next, before, changed };
}

export interface ReplaceContext {
  items: readonly FileItem[];
  findText: string;
  replaceText: string;
  replaceUndo: ReplaceUndoMap;
  lastReplaceKey: string;
  setItems(update: Update<FileItem[]>): void;
  setReplaceUndo(update: Update<ReplaceUndoMap>): void;
  setLastReplaceKey(key: string): void;
  setStatusText(text: string): void;
}

/** The replace bar's "应用到全部". */
export function handleReplace(ctx: ReplaceContext): void {
  const find = ctx.findText;
  const replacement = ctx.replaceText;
  if (!canReplace(find, replacement, ctx.lastReplaceKey)) return;
  const { items, before, changed } = replaceInNames(ctx.items, find, replacement);
  if (changed > 0) ctx.setItems(items);
  ctx.setReplaceUndo({ ...ctx.replaceUndo, ...before });
  ctx.setLastReplaceKey(replaceKey(find, replacement));
  ctx.setStatusText(`已对 ${changed} 个新名称执行替换：${find} → ${replacement || DELETED_MARK}`);
}

/** The replace bar's "撤销替换". */
export function handleUndoReplace(ctx: Pick<ReplaceContext, 'replaceUndo' | 'setItems' | 'setReplaceUndo' | 'setLastReplaceKey' | 'setStatusText'>): void {
  const undo = ctx.replaceUndo;
  const n = Object.keys(undo).length;
  if (n === 0) return;
  ctx.setItems((prev) => prev.map((it) => (Object.prototype.hasOwnProperty.call(undo, it.path) ? { ...it, suggested: undo[it.path] } : it)));
  ctx.setReplaceUndo({});
  ctx.setLastReplaceKey('');
  ctx.setStatusText(`已撤销上一次批量替换（恢复 ${n} 个）`);
}
