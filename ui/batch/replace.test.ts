import { describe, expect, it } from 'vitest';
import { canReplace, handleReplace, handleUndoReplace, type ReplaceUndoMap } from './replace';
import type { FileItem } from './types';

const row = (path: string, suggested: string, extra: Partial<FileItem> = {}): FileItem => ({
  path,
  name: path.slice(1),
  ext: 'jpg',
  suggested,
  summary: '',
  gps: '',
  status: 'done',
  ...extra,
});

/** The replace bar's state, its setters writing back as the next render would. */
function bar(items: FileItem[]) {
  const st = { items, findText: '', replaceText: '', replaceUndo: {} as ReplaceUndoMap, lastReplaceKey: '', status: [] as string[] };
  const set = <T>(u: T | ((p: T) => T), prev: T): T => (typeof u === 'function' ? (u as (p: T) => T)(prev) : u);
  const ctx = () => ({
    ...st,
    setItems: (u: FileItem[] | ((p: FileItem[]) => FileItem[])) => (st.items = set(u, st.items)),
    setReplaceUndo: (u: ReplaceUndoMap | ((p: ReplaceUndoMap) => ReplaceUndoMap)) => (st.replaceUndo = set(u, st.replaceUndo)),
    setLastReplaceKey: (k: string) => (st.lastReplaceKey = k),
    setStatusText: (t: string) => st.status.push(t),
  });
  const type = (find: string, replacement: string) => {
    // Each edit of an input empties the last key.
    st.findText = find;
    st.replaceText = replacement;
    st.lastReplaceKey = '';
  };
  const names = () => st.items.map((it) => it.suggested);
  return { st, ctx, type, names };
}

describe('batch replace', () => {
  it('deletes 1927年 from 1927年_合影 only, every occurrence, case-sensitive', () => {
    const b = bar([row('/a', '1927年_合影'), row('/b', '合影'), row('/c', '1927年与1927年'), row('/d', 'abc')]);
    b.type('1927年', '');
    handleReplace(b.ctx());
    expect(b.names()).toEqual(['_合影', '合影', '与', 'abc']);
    expect(b.st.status).toEqual(['已对 2 个新名称执行替换：1927年 → （删除）']);
    b.type('B', 'x');
    handleReplace(b.ctx());
    expect(b.names()).toEqual(['_合影', '合影', '与', 'abc']);
    expect(b.st.status.at(-1)).toBe('已对 0 个新名称执行替换：B → x');
  });

  it('the same replace cannot run twice in a row until an input changes', () => {
    const b = bar([row('/a', '年年有余')]);
    b.type('年', '');
    expect(canReplace(b.st.findText, b.st.replaceText, b.st.lastReplaceKey)).toBe(true);
    handleReplace(b.ctx());
    expect(canReplace(b.st.findText, b.st.replaceText, b.st.lastReplaceKey)).toBe(false);
    handleReplace(b.ctx());
    expect(b.st.status).toHaveLength(1);
    expect(canReplace('', 'x', '')).toBe(false);
    b.type('有', '');
    expect(canReplace(b.st.findText, b.st.replaceText, b.st.lastReplaceKey)).toBe(true);
  });

  it('taking back restores each row to its text before the latest replace that changed it', () => {
    const b = bar([row('/x', 'xA'), row('/y', 'yA'), row('/z', 'zz', { pairId: 'p1', pairMain: false })]);
    b.type('A', 'B');
    handleReplace(b.ctx());
    b.type('x', 'z');
    handleReplace(b.ctx());
    expect(b.names()).toEqual(['zB', 'yB', 'zz']);
    expect(b.st.replaceUndo).toEqual({ '/x': 'xB', '/y': 'yA' });
    handleUndoReplace(b.ctx());
    expect(b.names()).toEqual(['xB', 'yA', 'zz']);
    expect(b.st.status.at(-1)).toBe('已撤销上一次批量替换（恢复 2 个）');
    expect([b.st.replaceUndo, b.st.lastReplaceKey]).toEqual([{}, '']);
    // Nothing left to take back.
    handleUndoReplace(b.ctx());
    expect(b.st.status).toHaveLength(3);
  });
});
