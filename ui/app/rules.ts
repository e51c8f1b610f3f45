// The main window's own rules: labels, counters, search and rings.
import type { FileItem } from '../batch/types';

const withoutExt = (name: string) => name.replace(/\.[^.]*$/u, '');

/** The naming button's label. */
export function namingButtonLabel(remaining: number, hasSuggestions: boolean): string {
  if (remaining > 0 && hasSuggestions) return `继续生成 · 剩 ${remaining}`;
  if (hasSuggestions) return '重新生成';
  return '智能命名';
}

export function namingButtonTitle(remaining: number): string {
  return remaining > 0 ? '只给还没生成的补名字，已生成好的不动' : '全部重新生成（换了提示词/新版本想重来时点）';
}

/** Seconds a renamed file saves the user. */
export const SECONDS_SAVED_PER_FILE = 20;

/** The time-saved tail of the rename counter: "" below ten minutes. */
export function timeSavedText(count: number): string {
  const seconds = count * SECONDS_SAVED_PER_FILE;
  if (seconds >= 3600) return ` · 约省 ${(seconds / 3600).toFixed(1)} 小时`;
  if (seconds >= 600) return ` · 约省 ${Math.round(seconds / 60)} 分钟`;
  return '';
}

/**
 * Rows a "re-generate selection" names: a checked pair partner stands for its
 * main file (when the batch has one), so a pair is named once.
 */
export function regenerationSet(items: readonly FileItem[], selected: Iterable<number>): Set<number> {
  const out = new Set<number>();
  for (const i of selected) {
    const it = items[i];
    if (!it) continue;
    if (it.pairId && !it.pairMain) {
      const main = items.findIndex((o) => o.pairId === it.pairId && o.pairMain);
      out.add(main >= 0 ? main : i);
    } else out.add(i);
  }
  return out;
}

/** The text a search looks in: the row's non-empty facts, lower-cased. */
export function rowSearchText(item: FileItem, finalName: string | undefined): string {
  return [item.name, item.suggested, item.summary, item.gps, item.landmark, item.date, finalName, item.error, item.person]
    .filter((s): s is string => typeof s === 'string' && s !== '')
    .join(' ')
    .toLowerCase();
}

export function searchQueryOf(searchText: string): string {
  return searchText.trim().toLowerCase();
}

export type VisibleRow = readonly [FileItem, number];

/** Rows matching the query in batch order, each with its index in the batch. */
export function visibleRowsOf(items: readonly FileItem[], finalNames: readonly string[], query: string): VisibleRow[] {
  const rows: VisibleRow[] = [];
  items.forEach((it, i) => {
    if (!query || rowSearchText(it, finalNames[i]).includes(query)) rows.push([it, i]);
  });
  return rows;
}

export type RowMark = 'ok' | 'spin' | 'err' | 'none';

export interface RowActivity {
  ringDemo: boolean;
  generatingIdx: number | null;
  applyingPath: string | null;
}

export function rowSpinning(idx: number, item: FileItem, a: RowActivity): boolean {
  if (a.ringDemo) return idx === 3;
  return a.generatingIdx === idx || (a.applyingPath != null && a.applyingPath === item.path);
}

export function rowMark(idx: number, item: FileItem, a: RowActivity): RowMark {
  if (a.ringDemo) return idx <= 2 ? 'ok' : idx === 3 ? 'spin' : idx === 4 ? 'err' : 'none';
  if (rowSpinning(idx, item, a)) return 'spin';
  if (item.status === 'done' && item.suggested) return 'ok';
  if (item.status === 'error') return 'err';
  return 'none';
}

/** A done row whose name is just its old file name: the content was not recognised. */
export function isUnrecognised(item: FileItem): boolean {
  return item.status === 'done' && !!item.suggested && withoutExt(item.suggested) === withoutExt(item.name);
}

/** The correction a name box remembers when it loses focus, or none. */
export function correctionOnBlur(aiName: string | undefined, typed: string): { ai: string; user: string } | null {
  const ai = (aiName ?? '').trim();
  const user = typed.trim();
  return ai && user && ai !== user ? { ai, user } : null;
}

/** Every row of the pair gets the main file's typed name; a partner's box is read-only. */
export function withTypedName(items: readonly FileItem[], idx: number, text: string): FileItem[] {
  const it = items[idx];
  if (!it) return items as FileItem[];
  const pairId = it.pairId && it.pairMain ? it.pairId : undefined;
  return items.map((o, i) => (i === idx || (pairId && o.pairId === pairId) ? { ...o, suggested: text } : o));
}

export function tableDescription(count: number, done: number, query: string, matches: number): string {
  if (count === 0) return '选择文件夹后，这里显示待处理的文件';
  const base = `共 ${count} 个文件 · 已生成 ${done} 个 · 新名字可以直接改`;
  return query ? `${base} · 匹配 ${matches} 个` : base;
}

/** The pill text and tooltip of the batch notes. */
export function batchNotesTexts(background: string, person: string): { typed: boolean; summary: string; title: string } {
  const bg = background.trim();
  const star = person.trim();
  const parts = [bg, star].filter(Boolean);
  const title = [bg ? `背景：${bg}` : '', star ? `主角：${star}` : ''].filter(Boolean).join('｜');
  return { typed: parts.length > 0, summary: parts.join(' · '), title: title || '补充这批照片的场合背景和主角' };
}

export const FEEDBACK_SUBJECT = '灵序坊反馈';
export const FEEDBACK_EMPTY_BODY = '（请在这里写下你的反馈）';

export function feedbackMailto(address: string, text: string): string {
  const body = text || FEEDBACK_EMPTY_BODY;
  return `mailto:${address}?subject=${encodeURIComponent(FEEDBACK_SUBJECT)}&body=${encodeURIComponent(body)}`;
}

/** Last component of a folder path. */
export function folderLabel(path: string): string {
  const parts = path.split('/').filter(Boolean);
  return parts[parts.length - 1] ?? path;
}
