// The batch on screen: its folders, rows and selection, the values drawn from
// them, and the handlers that choose, add or drop folders.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { addFolders, chooseFolders, filesBeyondFolders, handleDrop, loadFolders, stillFiles, type BatchContext, type ScanTarget } from '../batch/load';
import { addWatchedFiles } from '../batch/watch';
import { customTemplate, finalNames as computeFinalNames, type NamingTemplate } from '../batch/template';
import type { FileItem } from '../batch/types';
import { folderPart, relativeSubfolder as relativeSubfolderIn, rootFolderOf as rootFolderIn } from '../batch/walk';
import { openDialog } from '../shell/dialog';
import { loadRecentFolders, nextRecentFolders, saveOpenFiles, saveOpenFolders, saveRecentFolders } from './persist';
import { isPreviewMode, PAGE_FLAGS, PREVIEW_FOLDER, previewItems } from './preview';
import { remainingCount as countRemaining } from './state';

export function useBatch(template: NamingTemplate) {
  const [folder, setFolder] = useState<string>(isPreviewMode ? PREVIEW_FOLDER : '');
  const [loadedRoots, setLoadedRoots] = useState<string[]>([]);
  const [items, setItems] = useState<FileItem[]>(() => (isPreviewMode ? previewItems(PAGE_FLAGS.count) : []));
  const itemsRef = useRef<FileItem[]>(items);
  const [selectedIdxs, setSelectedIdxs] = useState<Set<number>>(() => new Set());
  const [recentFolders, setRecentFolders] = useState<string[]>(() => loadRecentFolders());

  useEffect(() => {
    itemsRef.current = items;
  }, [items]);

  // Kept for a page loaded again after its web process died (see useStartup).
  useEffect(() => {
    if (!isPreviewMode && loadedRoots.length) saveOpenFolders(loadedRoots);
  }, [loadedRoots]);
  // So are the rows reading those folders again would not bring back.
  const keptFiles = useRef<string | null>(null);
  useEffect(() => {
    if (isPreviewMode || !items.length) return;
    const files = filesBeyondFolders(items, loadedRoots);
    const text = files.join('\n');
    if (text === keptFiles.current) return;
    keptFiles.current = text;
    saveOpenFiles(files);
  }, [items, loadedRoots]);

  const hasItems = items.length > 0;
  const doneCount = useMemo(() => items.filter((it) => it.status === 'done').length, [items]);
  const hasSuggestions = useMemo(() => items.some((it) => !!it.suggested), [items]);
  const remainingCount = useMemo(() => countRemaining(items), [items]);
  const activeTemplate = useMemo(() => customTemplate(template), [template]);
  const finalNames = useMemo(() => computeFinalNames(items, template), [items, template]);

  const recentRef = useRef(recentFolders);
  const rememberRecentFolders = useCallback((paths: string[]) => {
    const next = nextRecentFolders(recentRef.current, paths);
    recentRef.current = next;
    setRecentFolders(next);
    saveRecentFolders(next);
  }, []);

  const rootFolderOf = useCallback((path: string) => rootFolderIn(path, loadedRoots, folder), [loadedRoots, folder]);
  const relativeSubfolder = useCallback((path: string) => relativeSubfolderIn(path, loadedRoots, folder), [loadedRoots, folder]);

  const clearSelection = useCallback(() => setSelectedIdxs(new Set()), []);
  const onToggleSelect = useCallback((idx: number, on: boolean) => {
    setSelectedIdxs((prev) => {
      const next = new Set(prev);
      if (on) next.add(idx);
      else next.delete(idx);
      return next;
    });
  }, []);

  return {
    folder,
    setFolder,
    loadedRoots,
    setLoadedRoots,
    items,
    setItems,
    itemsRef,
    selectedIdxs,
    setSelectedIdxs,
    recentFolders,
    recentRef: recentRef as { readonly current: readonly string[] },
    rememberRecentFolders,
    hasItems,
    doneCount,
    hasSuggestions,
    remainingCount,
    activeTemplate,
    finalNames,
    rootFolderOf,
    relativeSubfolder,
    clearSelection,
    onToggleSelect,
  };
}

export type Batch = ReturnType<typeof useBatch>;

/** What the load handlers need of the rest of the window. */
export interface BatchLoadWiring {
  /** A naming run is in progress. */
  generating: boolean;
  /** A naming run holds the batch, or is about to; read at the moment of the call. */
  namingBusy(): boolean;
  applyingRef: { current: boolean };
  setStatusText(text: string): void;
  /** Empties the per-batch state a new batch replaces (replace, notes, faces). */
  resetBatchState(): void;
  /** Starts a face scan of these rows after the face-scan delay. */
  scheduleFaceScan(targets: ScanTarget[]): void;
}

/** "打开文件夹", "添加文件夹", a recent folder and a drop, made afresh on every render. */
export function batchLoadHandlers(batch: Batch, w: BatchLoadWiring) {
  const ctx: BatchContext = {
    items: batch.items,
    folder: batch.folder,
    loadedRoots: batch.loadedRoots,
    generating: w.generating,
    applyingRef: w.applyingRef,
    setItems: batch.setItems,
    setFolder: batch.setFolder,
    setLoadedRoots: batch.setLoadedRoots,
    setStatusText: w.setStatusText,
    clearSelection: batch.clearSelection,
    resetBatchState: w.resetBatchState,
    rememberRecentFolders: batch.rememberRecentFolders,
    scheduleFaceScan: w.scheduleFaceScan,
    openDialog: async (options) => {
      // The chooser opens on the folder chosen last (the shell falls back to home).
      const picked = await openDialog({ defaultPath: batch.recentRef.current[0], ...options });
      // A run that started while the chooser was open keeps its batch.
      return w.namingBusy() ? null : picked;
    },
  };
  return {
    // "打开文件夹" is off during a naming run.
    onChooseFolders: () => {
      if (!w.namingBusy()) void chooseFolders(ctx);
    },
    onLoadFolders: (folders: string[]) => void loadFolders(ctx, folders),
    /**
     * The folders the page had open before its web process died, read again
     * as they are now, and its files beyond them that are still there. No
     * face scan starts by itself: it may be what ended the last page.
     */
    reopenFolders: async (folders: string[], files: readonly string[] = []) => {
      const quiet = { ...ctx, scheduleFaceScan() {} };
      if (folders.length) await loadFolders(quiet, folders);
      const seeds = await stillFiles(quiet, files);
      if (!seeds.length) return;
      // Onto the batch as the folders left it; the context's rows are older.
      batch.setItems((prev) => addWatchedFiles(prev, seeds));
      batch.setFolder((prev) => prev || folderPart(seeds[0].path));
    },
    onAddFolders: () => void addFolders(ctx),
    onDrop: (paths: string[]) => void handleDrop(ctx, paths),
  };
}
