// "批量替换": the bar's two texts, the undo of its last replace, and the bar itself.
import { useState, type Dispatch, type SetStateAction } from 'react';
import { handleReplace, handleUndoReplace, type ReplaceContext } from '../batch/replace';
import type { FileItem } from '../batch/types';
import { ReplaceBar } from './ReplaceBar';
import type { ReplaceUndo } from './state';

export interface ReplaceWiring {
  items: FileItem[];
  setItems: Dispatch<SetStateAction<FileItem[]>>;
  setStatusText(text: string): void;
}

export function useReplace(w: ReplaceWiring) {
  const [replaceBarOpen, setReplaceBarOpen] = useState(false);
  const [findText, setFindText] = useState('');
  const [replaceText, setReplaceText] = useState('');
  const [replaceUndo, setReplaceUndo] = useState<ReplaceUndo>({});
  const [lastReplaceKey, setLastReplaceKey] = useState('');

  const ctx: ReplaceContext = {
    items: w.items,
    findText,
    replaceText,
    replaceUndo,
    lastReplaceKey,
    setItems: w.setItems,
    setReplaceUndo,
    setLastReplaceKey,
    setStatusText: w.setStatusText,
  };

  /** A new batch or a naming run forgets the last replace. */
  const forget = () => {
    setReplaceUndo({});
    setLastReplaceKey('');
  };

  const bar = replaceBarOpen ? (
    <ReplaceBar
      findText={findText}
      replaceText={replaceText}
      lastReplaceKey={lastReplaceKey}
      canUndo={Object.keys(replaceUndo).length > 0}
      onFind={(t) => {
        setFindText(t);
        setLastReplaceKey('');
      }}
      onReplaceWith={(t) => {
        setReplaceText(t);
        setLastReplaceKey('');
      }}
      onReplace={() => handleReplace(ctx)}
      onUndoReplace={() => handleUndoReplace(ctx)}
    />
  ) : null;

  return {
    setReplaceUndo: setReplaceUndo as Dispatch<SetStateAction<ReplaceUndo>>,
    setLastReplaceKey,
    forget,
    toggleBar: () => setReplaceBarOpen((o) => !o),
    bar,
  };
}
