// The "更多能力" tab's tools: the rename log and the two sorts, with the
// tab's message line.
import { useState, type Dispatch, type SetStateAction } from 'react';
import { saveRenameLog, type HistoryEntry } from '../../batch/history';
import { sortByExtension, sortByOrientation, type SortContext } from '../../batch/sort';
import type { FileItem } from '../../batch/types';

export interface ToolsWiring {
  items: FileItem[];
  loadedRoots: string[];
  folder: string;
  isPreviewMode: boolean;
  setItems: Dispatch<SetStateAction<FileItem[]>>;
  setRenameHistory: Dispatch<SetStateAction<HistoryEntry[]>>;
  setStatusText(text: string): void;
  /** Told of the files the sorts moved. */
  migrateFaceCache(pairs: HistoryEntry[]): void;
}

export function useTools(w: ToolsWiring) {
  const [toolsMessage, setToolsMessage] = useState('');
  const { items, loadedRoots, folder, setItems, setStatusText } = w;

  const onSaveRenameLog = () => void saveRenameLog({ items, loadedRoots, folder, isPreviewMode: w.isPreviewMode, setToolsMessage, setStatusText });
  const sortContext: SortContext = {
    items,
    loadedRoots,
    folder,
    setItems,
    setRenameHistory: w.setRenameHistory,
    setToolsMessage,
    setStatusText,
    migrateFaceCache: w.migrateFaceCache,
  };
  const onSortByExtension = () => void sortByExtension(sortContext);
  const onSortByOrientation = () => void sortByOrientation(sortContext);

  return { toolsMessage, setToolsMessage, onSaveRenameLog, onSortByExtension, onSortByOrientation };
}
