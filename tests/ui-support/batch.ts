// Batch rows and a recorded batch context for the batch tests.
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
