// "应用新名称" and "恢复原名": the renames' state on screen, the history they
// keep and the count of files renamed so far.
import { useRef, useState, type Dispatch, type SetStateAction } from 'react';
import { handleApply, handleUndo, loadRenameStats } from '../batch/apply';
import type { HistoryEntry } from '../batch/history';
import type { FileItem } from '../batch/types';

export interface ApplyWiring {
  items: FileItem[];
  finalNames: string[];
  writeXmp: boolean;
  isPreviewMode: boolean;
  setItems: Dispatch<SetStateAction<FileItem[]>>;
  setStatusText(text: string): void;
  /** Told of every file renamed or put back. */
  migrateFaceCache(pairs: HistoryEntry[]): void;
}

export function useApply(w: ApplyWiring) {
  const [renameStats, setRenameStats] = useState<number>(() => loadRenameStats());
  const [renameHistory, setRenameHistory] = useState<HistoryEntry[]>([]);
  const [applying, setApplying] = useState(false);
  // Seen at once by a drop that lands while a rename runs.
  const applyingRef = useRef(false);
  const [applyingPath, setApplyingPath] = useState<string | null>(null);
  const { setItems, setStatusText, migrateFaceCache } = w;

  const onApply = () =>
    void handleApply({
      items: w.items,
      finalNames: w.finalNames,
      renameHistory,
      writeXmp: w.writeXmp,
      renameStats,
      isPreviewMode: w.isPreviewMode,
      applyingRef,
      setApplying,
      setApplyingPath,
      setItems,
      setRenameHistory,
      setRenameStats,
      setStatusText,
      migrateFaceCache,
    });
  const onUndo = () => void handleUndo({ renameHistory, applyingRef, setApplying, setItems, setRenameHistory, setStatusText, migrateFaceCache });

  return { renameStats, renameHistory, setRenameHistory, applying, applyingRef, applyingPath, canUndo: renameHistory.length > 0, onApply, onUndo };
}
