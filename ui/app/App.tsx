import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { APP_VERSION } from './version';
import { Badge, Button, SectionCard } from './components';
import { loadAiSettings, saveAiSettings } from '../ai/settings';
import type { AiSettings, EngineInfo } from '../ai/types';
import { IS_DESKTOP } from '../shell/bridge';
import { onDragDropEvent } from '../shell/events';
import { customTemplate, finalNames as computeFinalNames, loadNamingTemplate, saveNamingTemplate, type NamingTemplate } from '../batch/template';
import type { FileItem } from '../batch/types';
import { loadHistoryReport, saveRenameLog, type HistoryEntry } from '../batch/history';
import { addFolders, chooseFolders, handleDrop, loadFolders, type BatchContext, type ScanTarget } from '../batch/load';
import { FACE_SCAN_DELAY_MS, relativeSubfolder as relativeSubfolderIn, rootFolderOf as rootFolderIn } from '../batch/walk';
import { handleApply, handleUndo, loadRenameStats } from '../batch/apply';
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
import { PREVIEW_FOLDER, previewItems, readPageFlags } from './preview';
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
import { scanFaces, type ScanContext } from '../faces/scan';

const FLAGS = readPageFlags(typeof location === 'undefined' ? '' : location.search);
export const isPreviewMode = FLAGS.isPreviewMode;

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
  const [reviewSelectedFaces, setReviewSelectedFaces] = useState<Set<unknown>>(() => new Set());
  const [faceTransfer, setFaceTransfer] = useState<string | null>(null);

  // Engine and update.
  const [engineStatus, setEngineStatus] = useState<EngineStatus>('idle');
  const [lastEngineInfo, setLastEngineInfo] = useState<EngineInfo | null>(null);
  const [engineMessage, setEngineMessage] = useState('');
  const [ollamaModels, setOllamaModels] = useState<string[]>([]);
  const [downloadPercent, setDownloadPercent] = useState<number | null>(null);
  const [downloadText, setDownloadText] = useState('');
  const [updateStatus, setUpdateStatus] = useState<UpdateStatus>('idle');
  const [updateVersion, setUpdateVersion] = useState('');
  const [updatePercent, setUpdatePercent] = useState(0);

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
  const [detailPreview, setDetailPreview] = useState<string | null>(null);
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
  useEffect(() => {
    let live = true;
    loadAiSettings()
      .then((s) => {
        if (!live) return;
        aiLoaded.current = true;
        setAiSettings(s);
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
    void saveAiSettings(aiSettings, previous);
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

  // Once after start: the history, then the drag-and-drop listener.
  useEffect(() => {
    let live = true;
    void loadHistoryReport().then(({ entries, notice }) => {
      if (!live) return;
      if (entries.length) setRenameHistory(entries);
      if (notice) setStatusText(notice);
    });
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
      try {
        unlisten?.();
      } catch {
        // already gone
      }
    };
  }, []);

  // The screens that show the rest of this state come later; until then the
  // window offers the batch's own actions.

  return (
    <div className="flex min-h-full flex-col">
      <header className="sticky top-0 z-10 flex h-14 items-center gap-3 border-b border-zinc-100 bg-white/90 px-4 backdrop-blur md:px-8">
        <img src="/mark-chip.png" alt="" width={28} height={28} className="rounded-md" />
        <span className="text-[15px] font-semibold text-zinc-900">灵序坊 Sorvio</span>
        <span className="text-[11px] text-zinc-400">v{APP_VERSION}</span>
        {renameStats > 0 ? (
          <span className="ml-auto text-[11px] tabular-nums text-zinc-400">累计已整理 {renameStats} 个文件</span>
        ) : null}
      </header>
      <main className="flex flex-1 flex-col px-4 py-6 md:px-8">
        {hasItems ? (
          <SectionCard
            title={folder || '当前批次'}
            desc={`${items.length} 个文件 · 待命名 ${remainingCount} 个`}
            right={
              <div className="flex gap-2">
                <Button icon="folderPlus" onClick={onAddFolders} disabled={applying}>
                  添加文件夹
                </Button>
                <Button icon="undo" onClick={onUndo} disabled={applying || renameHistory.length === 0}>
                  恢复原名
                </Button>
                <Button primary icon="check" onClick={onApply} disabled={applying}>
                  {applying ? '正在改名…' : '应用新名称'}
                </Button>
              </div>
            }
          >
            <ul className="divide-y divide-zinc-100 text-sm">
              {items.slice(0, 200).map((it, i) => (
                <li key={it.path} className={`flex items-center gap-3 py-1.5 ${applyingPath === it.path ? 'text-zinc-400' : ''}`}>
                  <span className="truncate text-zinc-800">{it.name}</span>
                  {finalNames[i] ? <span className="truncate font-mono text-xs text-zinc-500">→ {finalNames[i]}</span> : null}
                  {it.pairId ? <Badge tone="gray">{it.pairMain ? '主文件' : '配对'}</Badge> : null}
                </li>
              ))}
            </ul>
          </SectionCard>
        ) : (
          <div className={`flex flex-1 flex-col items-center justify-center text-center ${dragOver ? 'opacity-60' : ''}`}>
            <h1 className="text-[30px] font-extrabold leading-9 tracking-tight text-zinc-900">本地 AI 文件重命名</h1>
            <p className="mt-3 text-base text-zinc-500">为照片、视频与文档取一个有意义的中文名字</p>
            <div className="mt-6 flex flex-wrap justify-center gap-2">
              <Button primary icon="folder" onClick={onChooseFolders}>
                选择文件夹
              </Button>
              {recentFolders.map((f) => (
                <Button key={f} onClick={() => onLoadFolders([f])} title={f}>
                  {f.split(/[/\\]/).filter(Boolean).pop() ?? f}
                </Button>
              ))}
            </div>
          </div>
        )}
        {statusText ? <p className="mt-3 text-xs text-zinc-500">{statusText}</p> : null}
      </main>
    </div>
  );
}
