// The folder watch of the "更多能力" tab: on, it adds the files that appear
// in the batch's folder; the header shows that it runs.
import { useState, type Dispatch, type SetStateAction } from 'react';
import type { FileItem } from '../../batch/types';
import { toggleWatch, type FolderWatcher } from '../../batch/watch';

export interface WatcherWiring {
  items: FileItem[];
  itemsRef: { readonly current: readonly FileItem[] };
  loadedRoots: string[];
  folder: string;
  setItems: Dispatch<SetStateAction<FileItem[]>>;
  setToolsMessage(text: string): void;
  setStatusText(text: string): void;
}

export function useWatcher(w: WatcherWiring) {
  const [watcher, setWatcher] = useState<FolderWatcher | null>(null);
  const { items, itemsRef, loadedRoots, folder, setItems, setToolsMessage, setStatusText } = w;
  const onToggleWatch = () => toggleWatch({ watcher, items, itemsRef, loadedRoots, folder, setWatcher, setItems, setToolsMessage, setStatusText });
  return { watcher, watching: watcher != null, onToggleWatch };
}
