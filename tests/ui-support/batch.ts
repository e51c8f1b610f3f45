// Batch rows, a recorded batch context and the window state of moves, for
// the batch tests; digests of a folder tree.
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import type { UndoContext } from '../../ui/batch/apply';
import type { HistoryEntry } from '../../ui/batch/history';
import type { FileItem } from '../../ui/batch/types';
import type { BatchContext, ScanTarget } from '../../ui/batch/load';

/** A row for the file at `path`: named after it, nothing proposed yet, done. */
export function fileRow(path: string, over: Partial<FileItem> = {}): FileItem {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return { path, name, ext: dot < 0 ? name : name.slice(dot + 1), suggested: '', summary: '', gps: '', status: 'done', ...over };
}

export interface Recorded {
  ctx: BatchContext;
  status: string[];
  scans: ScanTarget[][];
  recent: string[][];
  cleared: { selection: number; batch: number };
  dialog: (string[] | null)[];
}

/** A context whose setters write back into it, as the window's next render would. */
export function recordedContext(init: Partial<BatchContext> = {}): Recorded {
  const rec: Recorded = {
    status: [],
    scans: [],
    recent: [],
    cleared: { selection: 0, batch: 0 },
    dialog: [],
    ctx: undefined as unknown as BatchContext,
  };
  const ctx: BatchContext = {
    items: [] as FileItem[],
    folder: '',
    loadedRoots: [],
    generating: false,
    applyingRef: { current: false },
    setItems: (items) => (ctx.items = items),
    setFolder: (f) => (ctx.folder = f),
    setLoadedRoots: (r) => (ctx.loadedRoots = r),
    setStatusText: (t) => rec.status.push(t),
    clearSelection: () => rec.cleared.selection++,
    resetBatchState: () => rec.cleared.batch++,
    rememberRecentFolders: (p) => rec.recent.push(p),
    scheduleFaceScan: (t) => rec.scans.push(t),
    openDialog: async () => rec.dialog.shift() ?? null,
    ...init,
  };
  rec.ctx = ctx;
  return rec;
}

/** Every file below `root` with a digest of its bytes, by relative path. */
export function treeDigests(root: string): Record<string, string> {
  const out: Record<string, string> = {};
  const visit = (dir: string) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) visit(p);
      else out[relative(root, p)] = createHash('sha256').update(readFileSync(p)).digest('hex');
    }
  };
  visit(root);
  return out;
}

/** Every folder below `root` (empty ones too), by relative path, sorted. */
export function folderTree(root: string): string[] {
  const out: string[] = [];
  const visit = (dir: string) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (!e.isDirectory()) continue;
      out.push(relative(root, join(dir, e.name)));
      visit(join(dir, e.name));
    }
  };
  visit(root);
  return out.sort();
}

/**
 * The window's state as the moving handlers see it, setters writing back, and
 * "恢复原名" through the given undo handler (loaded after the Node bridge).
 */
export function movesWindowState(
  items: FileItem[],
  loadedRoots: string[],
  handleUndo: (ctx: UndoContext) => Promise<void>,
  history: HistoryEntry[] = [],
) {
  const st = {
    items,
    history,
    tools: [] as string[],
    status: [] as string[],
    rekeyed: [] as HistoryEntry[][],
  };
  const apply = <T>(u: T | ((p: T) => T), prev: T): T => (typeof u === 'function' ? (u as (p: T) => T)(prev) : u);
  const ctx = {
    get items() {
      return st.items;
    },
    itemsRef: {
      get current() {
        return st.items;
      },
    },
    loadedRoots,
    folder: loadedRoots[0] ?? '',
    setItems: (u: FileItem[] | ((p: FileItem[]) => FileItem[])) => (st.items = apply(u, st.items)),
    setRenameHistory: (u: HistoryEntry[] | ((p: HistoryEntry[]) => HistoryEntry[])) => (st.history = apply(u, st.history)),
    setToolsMessage: (t: string) => st.tools.push(t),
    setStatusText: (t: string) => st.status.push(t),
    migrateFaceCache: (pairs: HistoryEntry[]) => st.rekeyed.push(pairs),
  };
  const undo = () =>
    handleUndo({
      renameHistory: st.history,
      applyingRef: { current: false },
      setApplying() {},
      setItems: ctx.setItems,
      setRenameHistory: ctx.setRenameHistory,
      setStatusText: ctx.setStatusText,
      migrateFaceCache() {},
    });
  return { st, ctx, undo };
}
