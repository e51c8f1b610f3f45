import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { loadAiSettings, saveAiSettings } from '../ai/settings';
import type { AiSettings, EngineInfo } from '../ai/types';
import { IS_DESKTOP } from '../shell/bridge';
import { onDragDropEvent } from '../shell/events';
import { openDialog } from '../shell/dialog';
import { rememberCorrection } from '../naming/style';
import { Header } from './Header';
import { EmptyState } from './EmptyState';
import { Toolbar } from './Toolbar';
import { BatchNotesPanel, BatchNotesPill, type BatchNotesProps } from './BatchNotes';
import { ReplaceBar } from './ReplaceBar';
import { NamingProgress, StatusLine } from './Progress';
import { FileTable } from './FileTable';
import { DetailPanel } from './DetailPanel';
import { Footer } from './Footer';
import { FeedbackDialog } from './FeedbackDialog';
import { DropOverlay } from './DropOverlay';
import { useGridFit } from './useGridFit';
import { NO_FLOWS, NO_SLOTS, type PluggedFlows, type WindowSlots } from './plug';
import { useEngine } from './settings/useEngine';
import { useUpdate } from './settings/useUpdate';
import { EngineBar } from './settings/EngineBar';
import { UpdateButton } from './settings/UpdateButton';
import { SettingsDrawer } from './settings/SettingsDrawer';
import {
  correctionOnBlur,
  regenerationSet,
  rowMark,
  rowSearchText,
  rowSpinning,
  searchQueryOf,
  withTypedName,
  type VisibleRow,
} from './rules';
import { customTemplate, finalNames as computeFinalNames, loadNamingTemplate, saveNamingTemplate, type NamingTemplate } from '../batch/template';
import type { FileItem } from '../batch/types';
import { loadHistoryReport, saveRenameLog, type HistoryEntry } from '../batch/history';
import { addFolders, chooseFolders, handleDrop, loadFolders, type BatchContext, type ScanTarget } from '../batch/load';
import { FACE_SCAN_DELAY_MS, relativeSubfolder as relativeSubfolderIn, rootFolderOf as rootFolderIn } from '../batch/walk';
import { handleApply, handleUndo, loadRenameStats } from '../batch/apply';
import { handleReplace, handleUndoReplace, type ReplaceContext } from '../batch/replace';
import { sortByExtension, sortByOrientation, type SortContext } from '../batch/sort';
import { toggleWatch } from '../batch/watch';
import { composeName, detectActivity, detectScene } from '../naming/compose';
import { loadStylePref, saveStylePref, styleTextOrDefault, type StylePref } from '../naming/style';
import {
  loadRecentFolders,
  loadWriteXmp,
  nextRecentFolders,
  readStoredAiSettings,
  saveRecentFolders,
  saveWriteXmp,
} from './persist';
import { PREVIEW_FOLDER, previewItems, readPageFlags, recoveredText, withoutRecoveryFlag } from './preview';
import {
  remainingCount as countRemaining,
  sampleItemOf,
  templateFieldAvailability as fieldAvailability,
  templatePreviewValues as previewValues,
  type EngineStatus,
  type FaceCluster,
  type FaceCounts,
  type FacePreview,
  type FaceScanProgress,
  type FolderWatcher,
  type GenerateProgress,
  type MergeSuggestion,
  type ReplaceUndo,
  type SettingsTab,
  type UpdateStatus,
} from './state';
import type { Person } from '../faces/types';
import { useNamingRun } from './useNamingRun';
import { useFaces } from './useFaces';
import { scanFaces, type ScanContext } from '../faces/scan';

const FLAGS = readPageFlags(typeof location === 'undefined' ? '' : location.search);
export const isPreviewMode = FLAGS.isPreviewMode;

export const UPDATE_CHECK_DELAY_MS = 4000;
export const ENGINE_CHECK_DELAY_MS = 2000;

export default function App() {
  // Settings and small stores.
  const [aiSettings, setAiSettings] = useState<AiSettings>(() => readStoredAiSettings());
  const [template, setTemplate] = useState<NamingTemplate>(() => loadNamingTemplate());
  const [stylePref, setStylePref] = useState<StylePref>(() => loadStylePref());
  const [writeXmp, setWriteXmp] = useState<boolean>(() => loadWriteXmp());
  const [renameStats, setRenameStats] = useState<number>(() => loadRenameStats());
  const [recentFolders, setRecentFolders] = useState<string[]>(() => loadRecentFolders());
  const [renameHistory, setRenameHistory] = useState<HistoryEntry[]>([]);

  // The batch.
  const [folder, setFolder] = useState<string>(isPreviewMode ? PREVIEW_FOLDER : '');
  const [loadedRoots, setLoadedRoots] = useState<string[]>([]);
  const [items, setItems] = useState<FileItem[]>(() => (isPreviewMode ? previewItems(FLAGS.count) : []));
  const itemsRef = useRef<FileItem[]>(items);
  const [selectedIdxs, setSelectedIdxs] = useState<Set<number>>(() => new Set());

  // The naming run and its notes.
  const [batchBackground, setBatchBackground] = useState('');
  const [mainPerson, setMainPerson] = useState('');
  const [generatingIdx, setGeneratingIdx] = useState<number | null>(null);
  const [generateProgress, setGenerateProgress] = useState<GenerateProgress | null>(null);
  const [statusText, setStatusText] = useState('');

  // Batch replace.
  const [replaceBarOpen, setReplaceBarOpen] = useState(false);
  const [findText, setFindText] = useState('');
  const [replaceText, setReplaceText] = useState('');
  const [replaceUndo, setReplaceUndo] = useState<ReplaceUndo>({});
  const [lastReplaceKey, setLastReplaceKey] = useState('');

  // Renaming.
  const [applying, setApplying] = useState(false);
  const applyingRef = useRef(false);
  const [applyingPath, setApplyingPath] = useState<string | null>(null);

  // Faces and people.
  const [faceClusters, setFaceClusters] = useState<FaceCluster[]>([]);
  const [groupPhotoIdxs, setGroupPhotoIdxs] = useState<number[]>([]);
  const [faceCounts, setFaceCounts] = useState<FaceCounts>({ faces: 0, photos: 0 });
  const [faceScanning, setFaceScanning] = useState(false);
  const faceScanRunningRef = useRef(false);
  const pendingFaceScanRef = useRef<string[] | null>(null);
  const [faceScanProgress, setFaceScanProgress] = useState<FaceScanProgress>({ done: 0, total: 0 });
  const [peopleLibrary, setPeopleLibrary] = useState<Person[]>([]);
  const [mergeSuggestions, setMergeSuggestions] = useState<MergeSuggestion[]>([]);
  const [clusterNameInputs, setClusterNameInputs] = useState<Record<string, string>>({});
  const [showGroupOnlyPeople, setShowGroupOnlyPeople] = useState(false);
  const [facePreview, setFacePreview] = useState<FacePreview | null>(null);
  const [peopleDialogOpen, setPeopleDialogOpen] = useState(false);
  const [personNameInputs, setPersonNameInputs] = useState<Record<string, string>>({});
  const [selectedPeopleIds, setSelectedPeopleIds] = useState<Set<string>>(() => new Set());
  const [confirmClearPeople, setConfirmClearPeople] = useState(false);
  const [reviewClusterId, setReviewClusterId] = useState<string | null>(null);
  const [reviewSelectedFaces, setReviewSelectedFaces] = useState<Set<number>>(() => new Set());
  const [faceTransfer, setFaceTransfer] = useState<{ fromId: string } | null>(null);

  // Engine and update.
  const engine = useEngine(aiSettings, setStatusText);
  const { engineStatus, setEngineStatus, lastEngineInfo, setLastEngineInfo, engineMessage, setEngineMessage } = engine;
  const { ollamaModels, downloadPercent, downloadText, checkEngineStatus, handleDownloadModel } = engine;
  const { updateStatus, updateVersion, updatePercent, checkForUpdate, installUpdate } = useUpdate(setStatusText, isPreviewMode);

  // Dialogs, panels and the table.
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsTab, setSettingsTab] = useState<SettingsTab>('rule');
  const [toolsMessage, setToolsMessage] = useState('');
  const [watcher, setWatcher] = useState<FolderWatcher | null>(null);
  const [connectionTestResult, setConnectionTestResult] = useState<string | null>(null);
  const [connectionTesting, setConnectionTesting] = useState(false);
  const [batchNotesOpen, setBatchNotesOpen] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const [searchText, setSearchText] = useState('');
  const [detailPath, setDetailPath] = useState<string | null>(null);
  // Kept with its path: a picture never shows under another file, even for the frame before the effect runs.
  const [detailPreview, setDetailPreview] = useState<{ path: string; url: string } | null>(null);
  const previewCache = useRef<Map<string, string>>(new Map());
  const [tableGridEl, setTableGridEl] = useState<HTMLElement | null>(null);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const [feedbackText, setFeedbackText] = useState('');
  const [feedbackCopied, setFeedbackCopied] = useState(false);
  const dropHandlerRef = useRef<(paths: string[]) => void>(() => {});
  // The face scan; without targets it scans every photo of the batch.
  const scanFacesRef = useRef<(targets?: ScanTarget[]) => void>(() => {});
  // Counts batch replacements: a scan of an older batch must not write into a newer one.
  const faceBatchRef = useRef(0);

  useEffect(() => {
    itemsRef.current = items;
  }, [items]);

  // Derived values.
  const hasItems = items.length > 0;
  const doneCount = useMemo(() => items.filter((it) => it.status === 'done').length, [items]);
  const hasSuggestions = useMemo(() => items.some((it) => !!it.suggested), [items]);
  const remainingCount = useMemo(() => countRemaining(items), [items]);
  const activeTemplate = useMemo(() => customTemplate(template), [template]);
  const finalNames = useMemo(() => computeFinalNames(items, template), [items, template]);
  const groupPhotoSet = useMemo(() => new Set(groupPhotoIdxs), [groupPhotoIdxs]);
  const soloClusters = useMemo(
    () => faceClusters.filter((c) => (c.fileIdxs ?? []).some((i) => !groupPhotoSet.has(i))),
    [faceClusters, groupPhotoSet],
  );
  const groupOnlyClusters = useMemo(
    () => faceClusters.filter((c) => !(c.fileIdxs ?? []).some((i) => !groupPhotoSet.has(i))),
    [faceClusters, groupPhotoSet],
  );
  const styleText = styleTextOrDefault(stylePref);
  const lockedActivity = useMemo(() => detectActivity([styleText, batchBackground, mainPerson].join(' ')), [styleText, batchBackground, mainPerson]);
  const lockedScene = useMemo(() => detectScene([styleText, batchBackground, mainPerson].join(' ')), [styleText, batchBackground, mainPerson]);
  const nameShapeSample = useMemo(
    () => composeName('车前摆拍', { star: mainPerson, userText: `${styleText} ${batchBackground}` }),
    [styleText, batchBackground, mainPerson],
  );
  const templateFieldAvailability = useMemo(() => fieldAvailability(items), [items]);
  const sampleItem = useMemo(() => sampleItemOf(items), [items]);
  const templatePreviewValues = useMemo(() => previewValues(sampleItem), [sampleItem]);

  // Persistence: the settings are written once after start and after every change.
  const aiLoaded = useRef(false);
  const aiSaved = useRef<AiSettings | undefined>(undefined);
  const aiInitial = useRef(aiSettings);
  useEffect(() => {
    let live = true;
    loadAiSettings()
      .then((s) => {
        if (!live) return;
        aiLoaded.current = true;
        // Edits made while the credential store was read win over what it
        // held, and are saved against it.
        aiSaved.current = s;
        setAiSettings((cur) => (cur === aiInitial.current ? s : { ...s, ...cur }));
      })
      .catch(() => {
        aiLoaded.current = true;
        setAiSettings((s) => ({ ...s }));
      });
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => {
    // Keys found in storage are moved by the load; writing before it could drop them.
    if (!aiLoaded.current) return;
    const previous = aiSaved.current ?? aiSettings;
    aiSaved.current = aiSettings;
    void saveAiSettings(aiSettings, previous, undefined, setStatusText);
  }, [aiSettings]);
  useEffect(() => saveNamingTemplate(template), [template]);
  useEffect(() => saveStylePref(stylePref), [stylePref]);
  useEffect(() => saveWriteXmp(writeXmp), [writeXmp]);

  const recentRef = useRef(recentFolders);
  const rememberRecentFolders = useCallback((paths: string[]) => {
    const next = nextRecentFolders(recentRef.current, paths);
    recentRef.current = next;
    setRecentFolders(next);
    saveRecentFolders(next);
  }, []);

  const rootFolderOf = useCallback((path: string) => rootFolderIn(path, loadedRoots, folder), [loadedRoots, folder]);
  const relativeSubfolder = useCallback((path: string) => relativeSubfolderIn(path, loadedRoots, folder), [loadedRoots, folder]);

  // The naming run, replace, face, settings, engine and update flows plug in here.
  const plugged = useRef<PluggedFlows>(NO_FLOWS);
  plugged.current = {
    ...plugged.current,
    checkEngineStatus: () => void checkEngineStatus(),
    checkForUpdate: () => void checkForUpdate(false),
  };
  let slots: WindowSlots = NO_SLOTS;

  // "打开文件夹" is off during a naming run; a run that starts while the dialog
  // is open must not be overwritten by the folder picked in it either.
  const generatingRef = useRef(false);
  generatingRef.current = generateProgress != null;

  const batchContext: BatchContext = {
    items,
    folder,
    loadedRoots,
    generating: generateProgress != null,
    applyingRef,
    setItems,
    setFolder,
    setLoadedRoots,
    setStatusText,
    clearSelection: () => setSelectedIdxs(new Set()),
    resetBatchState: () => {
      faceBatchRef.current++;
      setReplaceUndo({});
      setLastReplaceKey('');
      setMainPerson('');
      setFaceClusters([]);
      setGroupPhotoIdxs([]);
      setFaceCounts({ faces: 0, photos: 0 });
      setClusterNameInputs({});
    },
    rememberRecentFolders,
    scheduleFaceScan: (targets) => {
      setTimeout(() => scanFacesRef.current(targets), FACE_SCAN_DELAY_MS);
    },
    openDialog: async (options) => {
      // The chooser opens on the folder chosen last (the shell falls back to home).
      const picked = await openDialog({ defaultPath: recentRef.current[0], ...options });
      return generatingRef.current || naming.runningRef.current ? null : picked;
    },
  };

  // The naming run: naming.startNaming for "智能命名", naming.generateNames(selection) for "重新生成所选".
  const naming = useNamingRun({
    itemsRef,
    setItems,
    aiSettings,
    stylePref,
    batchBackground,
    mainPerson,
    loadedRoots,
    faceScanRunningRef,
    isPreviewMode,
    setStatusText,
    setGeneratingIdx,
    setGenerateProgress,
    setLastEngineInfo,
    setEngineStatus,
    setEngineMessage,
    setReplaceUndo,
    setLastReplaceKey,
  });

  const onChooseFolders = () => void chooseFolders(batchContext);
  const onLoadFolders = (folders: string[]) => void loadFolders(batchContext, folders);
  const onAddFolders = () => void addFolders(batchContext);
  const onDrop = (paths: string[]) => void handleDrop(batchContext, paths);
  const onApply = () =>
    void handleApply({
      items,
      finalNames,
      renameHistory,
      writeXmp,
      renameStats,
      isPreviewMode,
      applyingRef,
      setApplying,
      setApplyingPath,
      setItems,
      setRenameHistory,
      setRenameStats,
      setStatusText,
    });
  const onUndo = () => void handleUndo({ renameHistory, applyingRef, setApplying, setItems, setRenameHistory, setStatusText });
  const onSaveRenameLog = () => void saveRenameLog({ items, loadedRoots, folder, isPreviewMode, setToolsMessage, setStatusText });
  const replaceContext: ReplaceContext = { items, findText, replaceText, replaceUndo, lastReplaceKey, setItems, setReplaceUndo, setLastReplaceKey, setStatusText };
  const onReplace = () => handleReplace(replaceContext);
  const onUndoReplace = () => handleUndoReplace(replaceContext);
  const sortContext: SortContext = { items, loadedRoots, folder, setItems, setRenameHistory, setToolsMessage, setStatusText };
  const onSortByExtension = () => void sortByExtension(sortContext);
  const onSortByOrientation = () => void sortByOrientation(sortContext);
  const onToggleWatch = () => toggleWatch({ watcher, items, loadedRoots, folder, setWatcher, setItems, setToolsMessage, setStatusText });

  useEffect(() => {
    dropHandlerRef.current = onDrop;
  });

  useEffect(() => {
    const ctx: ScanContext = {
      itemsRef,
      faceScanRunningRef,
      pendingFaceScanRef,
      setFaceScanning,
      setFaceScanProgress,
      setFaceClusters,
      setMergeSuggestions,
      setFaceCounts,
      setGroupPhotoIdxs,
      setPeopleLibrary,
      setItems,
      setStatusText,
      batchToken: () => faceBatchRef.current,
      rescan: (rows) => scanFacesRef.current(rows),
    };
    scanFacesRef.current = (targets) => void scanFaces(ctx, targets);
  }, []);

  // Once after start: the history, the update and engine checks, the drag-and-drop listener.
  useEffect(() => {
    let live = true;
    if (FLAGS.recovered && typeof history !== 'undefined')
      history.replaceState(history.state, '', location.pathname + withoutRecoveryFlag(location.search) + location.hash);
    void loadHistoryReport().then(({ entries, notice, journaled }) => {
      if (!live) return;
      if (entries.length) setRenameHistory(entries);
      const line = [recoveredText(FLAGS.recovered, (journaled ?? 0) > 0), notice].filter(Boolean).join(' · ');
      if (line) setStatusText(line);
    });
    const timers: ReturnType<typeof setTimeout>[] = [];
    if (!isPreviewMode) {
      timers.push(setTimeout(() => plugged.current.checkForUpdate(), UPDATE_CHECK_DELAY_MS));
      timers.push(setTimeout(() => plugged.current.checkEngineStatus(), ENGINE_CHECK_DELAY_MS));
    }
    if (isPreviewMode) {
      if (FLAGS.dragDemo) setDragOver(true);
    }
    let unlisten: (() => void) | null = null;
    if (!isPreviewMode && IS_DESKTOP) {
      unlisten = onDragDropEvent((event) => {
        if (!live) return;
        if (event.type === 'enter') setDragOver(true);
        else if (event.type === 'leave') setDragOver(false);
        else if (event.type === 'drop') {
          setDragOver(false);
          if (event.paths && event.paths.length) dropHandlerRef.current(event.paths);
        }
      });
    }
    return () => {
      live = false;
      timers.forEach(clearTimeout);
      try {
        unlisten?.();
      } catch {
        // already gone
      }
    };
  }, []);

  const onChooseFoldersGuarded = () => {
    if (!generatingRef.current && !naming.runningRef.current) onChooseFolders();
  };

  const onRegenerateSelection = () => {
    const set = regenerationSet(items, selectedIdxs);
    setSelectedIdxs(new Set());
    naming.generateNames(set);
  };

  // The table.
  const searchQuery = searchQueryOf(searchText);
  const searchTexts = useMemo(() => items.map((it, i) => rowSearchText(it, finalNames[i])), [items, finalNames]);
  const visibleRows = useMemo(() => {
    const rows: VisibleRow[] = [];
    items.forEach((it, i) => {
      if (!searchQuery || searchTexts[i].includes(searchQuery)) rows.push([it, i]);
    });
    return rows;
  }, [items, searchTexts, searchQuery]);
  const detailIndex = useMemo(() => (detailPath == null ? -1 : items.findIndex((it) => it.path === detailPath)), [items, detailPath]);
  const detailItem = detailIndex >= 0 ? items[detailIndex] : null;

  const markOf = useCallback(
    (idx: number, it: FileItem) => rowMark(idx, it, { ringDemo: FLAGS.ringDemo, generatingIdx, applyingPath }),
    [generatingIdx, applyingPath],
  );
  const spinningOf = useCallback(
    (idx: number, it: FileItem) => rowSpinning(idx, it, { ringDemo: FLAGS.ringDemo, generatingIdx, applyingPath }),
    [generatingIdx, applyingPath],
  );
  const onRowClick = useCallback((path: string) => setDetailPath((cur) => (cur === path ? null : path)), []);
  const onToggleSelect = useCallback((idx: number, on: boolean) => {
    setSelectedIdxs((prev) => {
      const next = new Set(prev);
      if (on) next.add(idx);
      else next.delete(idx);
      return next;
    });
  }, []);
  const onNameInput = useCallback((idx: number, text: string) => setItems((prev) => withTypedName(prev, idx, text)), []);
  const onNameBlur = useCallback((idx: number, text: string) => {
    const c = correctionOnBlur(itemsRef.current[idx]?.aiName, text);
    if (c) rememberCorrection(c.ai, c.user);
  }, []);

  // The detail panel's preview, extracted once per file for the life of the window.
  // A cached picture is read while rendering (below), so reopening a file paints
  // it in the same frame as the panel instead of one render later.
  useEffect(() => {
    setDetailPreview(null);
    if (detailPath == null || !itemsRef.current.some((it) => it.path === detailPath)) return;
    if (previewCache.current.has(detailPath)) return;
    let current = true;
    void import('../extract/preview')
      .then((m) => m.extractContent(detailPath))
      .then((content) => {
        if (!current || !content.dataUrl) return;
        previewCache.current.set(detailPath, content.dataUrl);
        setDetailPreview({ path: detailPath, url: content.dataUrl });
      })
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [detailPath]);

  const faces = useFaces({
    items,
    itemsRef,
    setItems,
    loadedRoots,
    folder,
    setRenameHistory,
    setStatusText,
    setSearchText,
    faceClusters,
    setFaceClusters,
    groupPhotoIdxs,
    setGroupPhotoIdxs,
    groupPhotoSet,
    soloClusters,
    groupOnlyClusters,
    showGroupOnlyPeople,
    setShowGroupOnlyPeople,
    faceCounts,
    mergeSuggestions,
    setMergeSuggestions,
    peopleLibrary,
    setPeopleLibrary,
    clusterNameInputs,
    setClusterNameInputs,
    facePreview,
    setFacePreview,
    peopleDialogOpen,
    setPeopleDialogOpen,
    personNameInputs,
    setPersonNameInputs,
    selectedPeopleIds,
    setSelectedPeopleIds,
    confirmClearPeople,
    setConfirmClearPeople,
    reviewClusterId,
    setReviewClusterId,
    reviewSelectedFaces,
    setReviewSelectedFaces,
    faceScanning,
    faceTransfer,
    setFaceTransfer,
  });

  const [mainEl, setMainEl] = useState<HTMLElement | null>(null);
  useGridFit(tableGridEl, mainEl);

  const showWork = !!folder || hasItems;
  const notes: BatchNotesProps = {
    open: batchNotesOpen,
    batchBackground,
    mainPerson,
    onToggle: setBatchNotesOpen,
    onBackground: setBatchBackground,
    onMainPerson: setMainPerson,
  };

  slots = {
    ...slots,
    updateButton: (
      <UpdateButton
        updateStatus={updateStatus}
        updateVersion={updateVersion}
        updatePercent={updatePercent}
        onCheck={() => void checkForUpdate(true)}
        onInstall={() => void installUpdate()}
      />
    ),
    engineBar: (
      <EngineBar
        engineStatus={engineStatus}
        engineMessage={engineMessage}
        provider={String(aiSettings.provider)}
        downloadPercent={downloadPercent}
        downloadText={downloadText}
        onDownload={() => void handleDownloadModel()}
        onCheck={() => void checkEngineStatus()}
      />
    ),
    settingsDrawer: (
      <SettingsDrawer
        settingsTab={settingsTab}
        setSettingsTab={setSettingsTab}
        onClose={() => setSettingsOpen(false)}
        template={template}
        setTemplate={setTemplate}
        templateFieldAvailability={templateFieldAvailability}
        sampleItem={sampleItem}
        templatePreviewValues={templatePreviewValues}
        items={items}
        stylePref={stylePref}
        setStylePref={setStylePref}
        writeXmp={writeXmp}
        setWriteXmp={setWriteXmp}
        aiSettings={aiSettings}
        setAiSettings={setAiSettings}
        connectionTestResult={connectionTestResult}
        setConnectionTestResult={setConnectionTestResult}
        connectionTesting={connectionTesting}
        setConnectionTesting={setConnectionTesting}
        engineStatus={engineStatus}
        lastEngineInfo={lastEngineInfo}
        engineMessage={engineMessage}
        setEngineMessage={setEngineMessage}
        downloadPercent={downloadPercent}
        downloadText={downloadText}
        ollamaModels={ollamaModels}
        checkEngineStatus={() => void checkEngineStatus()}
        handleDownloadModel={() => void handleDownloadModel()}
        setStatusText={setStatusText}
        hasItems={hasItems}
        watching={watcher != null}
        toolsMessage={toolsMessage}
        onSaveRenameLog={onSaveRenameLog}
        onSortByExtension={onSortByExtension}
        onSortByOrientation={onSortByOrientation}
        onToggleWatch={onToggleWatch}
      />
    ),
  };

  return (
    <div className="flex min-h-full flex-col bg-page">
      <Header
        watching={watcher != null}
        folder={folder}
        loadedRoots={loadedRoots}
        renameStats={renameStats}
        updateButton={slots.updateButton}
        peopleButton={faces.peopleButton}
      />
      <main ref={setMainEl} className="flex flex-1 flex-col gap-6 px-4 pt-8 md:px-8">
        {!showWork ? (
          <>
            {/* What a start has to say (the page loaded again after its web process died, a history kept aside). */}
            {statusText ? <StatusLine text={statusText} /> : null}
            <EmptyState recentFolders={recentFolders} onChooseFolders={onChooseFoldersGuarded} onLoadFolder={(f) => onLoadFolders([f])} />
          </>
        ) : (
          <div data-testid="work-area" className="flex flex-col gap-3">
            <Toolbar
              hasItems={hasItems}
              hasSuggestions={hasSuggestions}
              remainingCount={remainingCount}
              generating={generateProgress != null}
              faceScanning={faceScanning}
              faceScanProgress={faceScanProgress}
              selectedCount={selectedIdxs.size}
              applying={applying}
              canUndo={renameHistory.length > 0}
              notesPill={<BatchNotesPill {...notes} />}
              onChooseFolders={onChooseFoldersGuarded}
              onAddFolders={onAddFolders}
              onStartNaming={naming.startNaming}
              onRegenerateSelection={onRegenerateSelection}
              onClearSelection={() => setSelectedIdxs(new Set())}
              onApply={onApply}
              onUndo={onUndo}
              onToggleReplace={() => setReplaceBarOpen((o) => !o)}
              onScanFaces={() => scanFacesRef.current()}
              onOpenSettings={() => setSettingsOpen(true)}
            />
            {hasItems && batchNotesOpen ? (
              <BatchNotesPanel
                {...notes}
                nameShapeSample={nameShapeSample}
                lockedActivity={lockedActivity ?? ''}
                lockedScene={lockedScene ?? ''}
              />
            ) : null}
            {faces.panel}
            {replaceBarOpen ? (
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
                onReplace={onReplace}
                onUndoReplace={onUndoReplace}
              />
            ) : null}
            <StatusLine text={statusText} />
            {slots.engineBar}
            {generateProgress ? <NamingProgress progress={generateProgress} /> : null}
          </div>
        )}
        {settingsOpen ? slots.settingsDrawer : null}
        {showWork ? (
          <div ref={setTableGridEl} data-testid="table-grid" className="grid grid-cols-1 gap-6 lg:h-[calc(100vh-330px)] lg:grid-cols-[minmax(0,1fr)_320px]">
            <FileTable
              items={items}
              visibleRows={visibleRows}
              finalNames={finalNames}
              doneCount={doneCount}
              folder={folder}
              searchText={searchText}
              searchQuery={searchQuery}
              detailPath={detailPath}
              selectedIdxs={selectedIdxs}
              markOf={markOf}
              spinningOf={spinningOf}
              generatingIdx={generatingIdx}
              relativeSubfolder={relativeSubfolder}
              rootFolderOf={rootFolderOf}
              onSearch={setSearchText}
              onRowClick={onRowClick}
              onToggleSelect={onToggleSelect}
              onNameInput={onNameInput}
              onNameBlur={onNameBlur}
            />
            <DetailPanel item={detailItem} finalName={detailIndex >= 0 ? finalNames[detailIndex] ?? '' : ''} preview={detailItem ? (detailPreview?.path === detailPath ? detailPreview.url : previewCache.current.get(detailItem.path) ?? null) : null} />
          </div>
        ) : null}
        <Footer onFeedback={() => setFeedbackOpen(true)} />
      </main>
      {faces.dialogs}
      {feedbackOpen ? (
        <FeedbackDialog
          text={feedbackText}
          copied={feedbackCopied}
          onText={setFeedbackText}
          onCopied={setFeedbackCopied}
          onClose={() => setFeedbackOpen(false)}
        />
      ) : null}
      {dragOver ? <DropOverlay /> : null}
    </div>
  );
}
