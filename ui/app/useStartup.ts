// Once after start: the page given back after its web process ended says so
// and opens the folders it had again, the rename history is read, and the
// update and engine checks run a little later.
import { useEffect, useRef, type Dispatch, type SetStateAction } from 'react';
import { loadHistoryReport, type HistoryEntry } from '../batch/history';
import { forgetOpenFolders, loadOpenFolders, loadWatchedFolders } from './persist';
import { isPreviewMode, PAGE_FLAGS, recoveredText, withoutRecoveryFlag } from './preview';

export const UPDATE_CHECK_DELAY_MS = 4000;
export const ENGINE_CHECK_DELAY_MS = 2000;

export interface StartupWiring {
  setRenameHistory: Dispatch<SetStateAction<HistoryEntry[]>>;
  setStatusText(text: string): void;
  checkForUpdate(): void;
  checkEngineStatus(): void;
  /** Replaces the batch with these folders' files; resolves once the rows are there. */
  reopenFolders(folders: string[]): Promise<void>;
  /** Watches again the folder the dead page watched; resolves with what the status line adds ("" when watching). */
  resumeWatching(folders: string[]): Promise<string>;
}

export function useStartup(w: StartupWiring) {
  // The timers call the checks as they are when they fire.
  const latest = useRef(w);
  latest.current = w;

  useEffect(() => {
    let live = true;
    if (PAGE_FLAGS.recovered && typeof history !== 'undefined')
      history.replaceState(history.state, '', location.pathname + withoutRecoveryFlag(location.search) + location.hash);
    // The batch the dead page showed comes back (its files as they are now, so
    // that 「恢复原名」 stands beside them); a page started afresh has none.
    // So does its watcher, or a word that it stopped.
    let reopen: string[] = [];
    let watched: string[] | null = null;
    if (!isPreviewMode) {
      if (PAGE_FLAGS.recovered) {
        reopen = loadOpenFolders();
        watched = loadWatchedFolders();
      } else forgetOpenFolders();
    }
    void loadHistoryReport().then(async ({ entries, notice, journaled }) => {
      if (!live) return;
      if (entries.length) latest.current.setRenameHistory(entries);
      // The watcher has read its folder before the batch is read again: a
      // file that arrives meanwhile is in the batch, or news to the watcher.
      const watchNote = watched ? await latest.current.resumeWatching(watched).catch(() => '') : '';
      if (!live) return;
      if (reopen.length) await latest.current.reopenFolders(reopen).catch(() => {});
      if (!live) return;
      const line = [recoveredText(PAGE_FLAGS.recovered, (journaled ?? 0) > 0), watchNote, notice].filter(Boolean).join(' · ');
      if (line) latest.current.setStatusText(line);
    });
    const timers: ReturnType<typeof setTimeout>[] = [];
    if (!isPreviewMode) {
      timers.push(setTimeout(() => latest.current.checkForUpdate(), UPDATE_CHECK_DELAY_MS));
      timers.push(setTimeout(() => latest.current.checkEngineStatus(), ENGINE_CHECK_DELAY_MS));
    }
    return () => {
      live = false;
      timers.forEach(clearTimeout);
    };
  }, []);
}
