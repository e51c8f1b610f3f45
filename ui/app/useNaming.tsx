// The naming run with its notes: the batch's background and main person, the
// row being named and the run's progress, and the buttons "智能命名" and
// "重新生成所选".
import { useMemo, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import type { AiSettings, EngineInfo } from '../ai/types';
import type { FileItem } from '../batch/types';
import { composeName, detectActivity, detectScene } from '../naming/compose';
import type { GenerateProgress } from '../naming/run';
import { styleTextOrDefault, type StylePref } from '../naming/style';
import { BatchNotesPanel, BatchNotesPill, type BatchNotesProps } from './BatchNotes';
import { NamingProgress } from './Progress';
import { isPreviewMode } from './preview';
import { regenerationSet } from './rules';
import type { EngineStatus, ReplaceUndo } from './state';
import { useNamingRun } from './useNamingRun';

export interface NamingWiring {
  items: FileItem[];
  itemsRef: { readonly current: readonly FileItem[] };
  setItems: Dispatch<SetStateAction<FileItem[]>>;
  loadedRoots: readonly string[];
  selectedIdxs: ReadonlySet<number>;
  clearSelection(): void;
  aiSettings: AiSettings;
  stylePref: StylePref;
  faceScanRunningRef: { readonly current: boolean };
  setStatusText: Dispatch<SetStateAction<string>>;
  setLastEngineInfo: Dispatch<SetStateAction<EngineInfo | null>>;
  setEngineStatus: Dispatch<SetStateAction<EngineStatus>>;
  setEngineMessage: Dispatch<SetStateAction<string>>;
  setReplaceUndo: Dispatch<SetStateAction<ReplaceUndo>>;
  setLastReplaceKey: Dispatch<SetStateAction<string>>;
}

export function useNaming(w: NamingWiring) {
  const [batchBackground, setBatchBackground] = useState('');
  const [mainPerson, setMainPerson] = useState('');
  const [batchNotesOpen, setBatchNotesOpen] = useState(false);
  const [generatingIdx, setGeneratingIdx] = useState<number | null>(null);
  const [generateProgress, setGenerateProgress] = useState<GenerateProgress | null>(null);
  const generating = generateProgress != null;
  // Read by a folder chooser that closes after a run started.
  const generatingRef = useRef(false);
  generatingRef.current = generating;

  // run.startNaming for "智能命名", run.generateNames(selection) for "重新生成所选".
  const run = useNamingRun({
    itemsRef: w.itemsRef,
    setItems: w.setItems,
    aiSettings: w.aiSettings,
    stylePref: w.stylePref,
    batchBackground,
    mainPerson,
    loadedRoots: w.loadedRoots,
    faceScanRunningRef: w.faceScanRunningRef,
    isPreviewMode,
    setStatusText: w.setStatusText,
    setGeneratingIdx,
    setGenerateProgress,
    setLastEngineInfo: w.setLastEngineInfo,
    setEngineStatus: w.setEngineStatus,
    setEngineMessage: w.setEngineMessage,
    setReplaceUndo: w.setReplaceUndo,
    setLastReplaceKey: w.setLastReplaceKey,
  });

  const onRegenerateSelection = () => {
    const set = regenerationSet(w.items, w.selectedIdxs);
    w.clearSelection();
    run.generateNames(set);
  };

  // What the notes panel shows of the name's shape and the activity or scene it recognised.
  const styleText = styleTextOrDefault(w.stylePref);
  const lockedActivity = useMemo(() => detectActivity([styleText, batchBackground, mainPerson].join(' ')), [styleText, batchBackground, mainPerson]);
  const lockedScene = useMemo(() => detectScene([styleText, batchBackground, mainPerson].join(' ')), [styleText, batchBackground, mainPerson]);
  const nameShapeSample = useMemo(
    () => composeName('车前摆拍', { star: mainPerson, userText: `${styleText} ${batchBackground}` }),
    [styleText, batchBackground, mainPerson],
  );

  const notes: BatchNotesProps = {
    open: batchNotesOpen,
    batchBackground,
    mainPerson,
    onToggle: setBatchNotesOpen,
    onBackground: setBatchBackground,
    onMainPerson: setMainPerson,
  };

  return {
    generatingIdx,
    generateProgress,
    generating,
    /** A run holds the batch, or is about to. */
    busy: () => generatingRef.current || run.runningRef.current,
    startNaming: run.startNaming,
    onRegenerateSelection,
    /** A new batch has no main person yet; its background stays. */
    forgetMainPerson: () => setMainPerson(''),
    notesPill: <BatchNotesPill {...notes} />,
    notesPanel: batchNotesOpen ? (
      <BatchNotesPanel {...notes} nameShapeSample={nameShapeSample} lockedActivity={lockedActivity ?? ''} lockedScene={lockedScene ?? ''} />
    ) : null,
    progress: generateProgress ? <NamingProgress progress={generateProgress} /> : null,
  };
}
