// Once after start: the page given back after its web process ended says so
// and opens the folders it had again, the rename history is read, and the
// update and engine checks run a little later.
import { useEffect, useRef, type Dispatch, type SetStateAction } from 'react';
import { loadHistoryReport, type HistoryEntry } from '../batch/history';
import { forgetOpenFolders, loadOpenFiles, loadOpenFolders, loadWatchedFolders, loadWatchedKnown } from './persist';
import { isPreviewMode, PAGE_FLAGS, recoveredText, withoutRecoveryFlag } from './preview';

export const UPDATE_CHECK_DELAY_MS = 4000;
export const ENGINE_CHECK_DELAY_MS = 2000;

export interface StartupWiring {
  setRenameHistory: Dispatch<SetStateAction<HistoryEntry[]>>;
  setStatusText(text: string): void;
  checkForUpdate(): void;
  checkEngineStatus(): void;
  /** Replaces the batch with these folders' files and these files; resolves once the rows are there. */
  reopenFolders(folders: string[], files: string[]): Promise<void>;
  /**
   * Watches again the folder the dead page watched, knowing what its watcher
   * knew; resolves with what the status line adds ("" when watching).
   */
  resumeWatching(folders: string[], known: ReadonlySet<string> | null): Promise<string>;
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
    let reopenFiles: string[] = [];
    let watched: string[] | null = null;
    let known: Set<string> | null = null;
    if (!isPreviewMode) {
      if (PAGE_FLAGS.recovered) {
        reopen = loadOpenFolders();
        reopenFiles = loadOpenFiles();
        watched = loadWatchedFolders();
        known = watched?.[0] ? loadWatchedKnown(watched[0]) : null;
      } else forgetOpenFolders();
    }
    void loadHistoryReport().then(async ({ entries, notice, journaled }) => {
      if (!live) return;
      if (entries.length) latest.current.setRenameHistory(entries);
      // The batch is back before the watcher reports: its news lands on the
      // batch rather than under it. What the dead watcher knew tells a file
      // that came meanwhile (news) from one the batch had seen.
      if (reopen.length || reopenFiles.length) await latest.current.reopenFolders(reopen, reopenFiles).catch(() => {});
      if (!live) return;
      const watchNote = watched ? await latest.current.resumeWatching(watched, known).catch(() => '') : '';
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
