// The naming run wired into the window's state: the handlers of the
// "智能命名" and "重新生成所选" buttons.
import { useCallback, useEffect, useRef, type Dispatch, type SetStateAction } from 'react';
import type { AiSettings, EngineInfo } from '../ai/types';
import type { FileItem } from '../batch/types';
import type { StylePref } from '../naming/style';
import { generateNames as runGenerateNames, startNaming as runStartNaming, type GenerateProgress, type NamingRunContext, type NamingServices } from '../naming/run';
import type { EngineStatus, ReplaceUndo } from './state';

export interface NamingRunWiring {
  itemsRef: { readonly current: readonly FileItem[] };
  setItems: Dispatch<SetStateAction<FileItem[]>>;
  aiSettings: AiSettings;
  stylePref: StylePref;
  batchBackground: string;
  mainPerson: string;
  /** Replaced by a load, extended by additions: a replacement means another batch. */
  loadedRoots: readonly string[];
  faceScanRunningRef: { readonly current: boolean };
  isPreviewMode: boolean;
  setStatusText: Dispatch<SetStateAction<string>>;
  setGeneratingIdx: Dispatch<SetStateAction<number | null>>;
  setGenerateProgress: Dispatch<SetStateAction<GenerateProgress | null>>;
  setLastEngineInfo: Dispatch<SetStateAction<EngineInfo | null>>;
  setEngineStatus: Dispatch<SetStateAction<EngineStatus>>;
  setEngineMessage: Dispatch<SetStateAction<string>>;
  setReplaceUndo: Dispatch<SetStateAction<ReplaceUndo>>;
  setLastReplaceKey: Dispatch<SetStateAction<string>>;
  services?: Partial<NamingServices>;
}

export interface NamingRunHandlers {
  /** "智能命名": clears the replace state and names the batch. */
  startNaming(): void;
  /** Names the given rows again, or the batch without a selection. */
  generateNames(selection?: Iterable<number>): void;
  /** True from a run's first step to its last. */
  runningRef: { readonly current: boolean };
}

/** Whether `next` is `previous` with folders added (a load sets a new list even for the same folders). */
function extendsRoots(previous: readonly string[], next: readonly string[]): boolean {
  return previous.length < next.length && previous.every((root, i) => next[i] === root);
}

export function useNamingRun(wiring: NamingRunWiring): NamingRunHandlers {
  const latest = useRef(wiring);
  latest.current = wiring;
  const runningRef = useRef(false);
  const epochRef = useRef(0);
  const rootsRef = useRef(wiring.loadedRoots);

  useEffect(() => {
    const previous = rootsRef.current;
    rootsRef.current = wiring.loadedRoots;
    if (previous !== wiring.loadedRoots && !extendsRoots(previous, wiring.loadedRoots)) epochRef.current++;
  }, [wiring.loadedRoots]);

  const context = useCallback((): NamingRunContext => {
    const w = latest.current;
    return {
      itemsRef: w.itemsRef,
      setItems: (update) => w.setItems(update),
      aiSettings: w.aiSettings,
      stylePref: w.stylePref,
      batchBackground: w.batchBackground,
      mainPerson: w.mainPerson,
      faceScanRunningRef: w.faceScanRunningRef,
      runningRef,
      isPreviewMode: w.isPreviewMode,
      setStatusText: w.setStatusText,
      setGeneratingIdx: w.setGeneratingIdx,
      setGenerateProgress: w.setGenerateProgress,
      setLastEngineInfo: w.setLastEngineInfo,
      setEngineStatus: w.setEngineStatus,
      setEngineMessage: w.setEngineMessage,
      clearReplaceState: () => {
        w.setReplaceUndo({});
        w.setLastReplaceKey('');
      },
      batchEpoch: () => epochRef.current,
      services: w.services,
    };
  }, []);

  const startNaming = useCallback(() => void runStartNaming(context()), [context]);
  const generateNames = useCallback((selection?: Iterable<number>) => void runGenerateNames(context(), selection), [context]);
  return { startNaming, generateNames, runningRef };
}
