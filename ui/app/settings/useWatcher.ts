// The folder watch of the "更多能力" tab: on, it adds the files that appear
// in the batch's folder; the header shows that it runs. The watched folder is
// kept so that a page loaded again after its web process died watches it again.
import { useState, type Dispatch, type SetStateAction } from 'react';
import type { FileItem } from '../../batch/types';
import { resumeWatching, toggleWatch, type FolderWatcher, type WatchContext } from '../../batch/watch';
import { forgetWatchedFolders, saveWatchedFolders, saveWatchedKnown } from '../persist';
import { isPreviewMode } from '../preview';

export interface WatcherWiring {
  items: FileItem[];
  itemsRef: { readonly current: readonly FileItem[] };
  loadedRoots: string[];
  folder: string;
  setItems: Dispatch<SetStateAction<FileItem[]>>;
  setToolsMessage(text: string): void;
  setStatusText(text: string): void;
}

function keepWatched(root: string | null): void {
  if (root) saveWatchedFolders([root]);
  else forgetWatchedFolders();
}

export function useWatcher(w: WatcherWiring) {
  const [watcher, setWatcher] = useState<FolderWatcher | null>(null);
  const { items, itemsRef, loadedRoots, folder, setItems, setToolsMessage, setStatusText } = w;
  const ctx: WatchContext = {
    watcher,
    items,
    itemsRef,
    loadedRoots,
    folder,
    setWatcher,
    setItems,
    setToolsMessage,
    setStatusText,
    keepWatched: isPreviewMode ? undefined : keepWatched,
    keepKnown: isPreviewMode ? undefined : (root, known) => saveWatchedKnown(root, known),
  };
  return {
    watcher,
    watching: watcher != null,
    onToggleWatch: () => toggleWatch(ctx),
    /** Watches again what the dead page watched; resolves with the status line's note ("" when watching). */
    resumeWatching: (roots: string[], known: ReadonlySet<string> | null) => resumeWatching(ctx, roots, known),
  };
}
