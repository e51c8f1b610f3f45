// The faces and people of the window: the face scan of the batch, the panel
// of the people it found and its popups, with the state they show. Each
// handler reads the state on screen and writes back only through the setters.
import { useEffect, useMemo, useRef, useState, type Dispatch, type MutableRefObject, type SetStateAction } from 'react';
import type { HistoryEntry } from '../batch/history';
import type { FileItem } from '../batch/types';
import { FACE_SCAN_DELAY_MS } from '../batch/walk';
import * as A from './actions';
import { loadCorrections, onCorrectionsSaveFailed } from './corrections';
import { FaceReview, FacePreviewPopup, PeopleDialog, PeopleLibraryButton, type FacePreview } from './FaceDialogs';
import { FacesPanel } from './FacesPanel';
import { GROUP_PHOTO_FOLDER, moveFilesToFolder, movePersonPhotos, type PersonFolderContext } from './personFolders';
import { clearPeople, deletePerson, exportPeople, importPeople, loadPeople, mergePeople, renamePerson, savePeople, type PeopleContext } from './people';
import { onPeopleSaveFailed } from './peopleStore';
import { scanFaces, type ScanContext, type ScanRow } from './scan';
import type { ClusterFaceRef, FaceCluster, FaceCounts, FaceScanProgress, MergeSuggestion, Person } from './types';

type Set_<T> = Dispatch<SetStateAction<T>>;

/** What the faces take from the rest of the window. */
export interface FacesWiring {
  items: FileItem[];
  itemsRef: MutableRefObject<FileItem[]>;
  setItems: Set_<FileItem[]>;
  loadedRoots: string[];
  folder: string;
  setRenameHistory: Set_<HistoryEntry[]>;
  setStatusText: Set_<string>;
  setSearchText: Set_<string>;
}

export function useFaces(w: FacesWiring) {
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
  // The face scan; without targets it scans every photo of the batch.
  const scanFacesRef = useRef<(targets?: ScanRow[]) => void>(() => {});
  // Counts batch replacements: a scan of an older batch must not write into a newer one.
  const faceBatchRef = useRef(0);

  const groupPhotoSet = useMemo(() => new Set(groupPhotoIdxs), [groupPhotoIdxs]);
  const soloClusters = useMemo(
    () => faceClusters.filter((c) => (c.fileIdxs ?? []).some((i) => !groupPhotoSet.has(i))),
    [faceClusters, groupPhotoSet],
  );
  const groupOnlyClusters = useMemo(
    () => faceClusters.filter((c) => !(c.fileIdxs ?? []).some((i) => !groupPhotoSet.has(i))),
    [faceClusters, groupPhotoSet],
  );

  const { itemsRef, setItems, setStatusText } = w;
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

  // A library that could not be saved is told in the status line (it lands
  // after the message of the change that was being saved).
  useEffect(() => onPeopleSaveFailed(setStatusText), [setStatusText]);
  useEffect(() => onCorrectionsSaveFailed(setStatusText), [setStatusText]);
  // The corrections are read at start; a scan waits for them.
  useEffect(() => {
    void loadCorrections();
  }, []);

  const s = {
    ...w,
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
  };

  const snapshot: A.FaceSnapshot = {
    clusters: s.faceClusters,
    people: s.peopleLibrary,
    suggestions: s.mergeSuggestions,
    groupPhotoIdxs: s.groupPhotoIdxs,
  };

  const apply = (change: A.FaceChange): boolean => {
    if (change.people) {
      savePeople(change.people);
      s.setPeopleLibrary(change.people);
    }
    if (change.clusters) s.setFaceClusters(change.clusters);
    if (change.suggestions) s.setMergeSuggestions(change.suggestions);
    if (change.groupPhotoIdxs) s.setGroupPhotoIdxs(change.groupPhotoIdxs);
    if (change.items) s.setItems(change.items);
    if (change.status) s.setStatusText(change.status);
    return Object.keys(change).length > 0;
  };

  const showFacePreview = (face: ClusterFaceRef | undefined) => {
    const item = face ? s.items[face.idx] : undefined;
    if (!face || !item) return;
    const show = (photo: string) => s.setFacePreview({ thumb: face.thumb, photo, fileName: item.name });
    void import('../extract/preview')
      .then((m) => m.extractContent(item.path))
      .then((content) => show(content.dataUrl || ''))
      .catch(() => show(''));
  };

  const folderCtx: PersonFolderContext = {
    itemsRef: s.itemsRef,
    loadedRoots: s.loadedRoots,
    folder: s.folder,
    setItems: s.setItems,
    setRenameHistory: s.setRenameHistory,
    setStatusText: s.setStatusText,
  };

  const peopleCtx: PeopleContext = {
    people: s.peopleLibrary,
    setPeopleLibrary: s.setPeopleLibrary,
    setFaceClusters: s.setFaceClusters,
    setItems: s.setItems,
    setStatusText: s.setStatusText,
    selectedPeopleIds: s.selectedPeopleIds,
    setSelectedPeopleIds: s.setSelectedPeopleIds,
  };

  const openFaceReview = (id: string) => {
    s.setReviewClusterId(id);
    s.setReviewSelectedFaces(new Set());
  };
  const closeFaceReview = () => {
    s.setReviewClusterId(null);
    s.setReviewSelectedFaces(new Set());
    s.setFaceTransfer(null);
  };

  const filterByPerson = (name: string) => {
    if (!name) return;
    s.setSearchText(name);
    s.setPeopleDialogOpen(false);
    s.setStatusText(`已筛出「${name}」的照片 · 清空搜索框可看全部`);
  };
  const reviewPersonByName = (name: string) => {
    const c = s.faceClusters.find((k) => k.name === name);
    if (!c) {
      s.setStatusText(`这批照片里没有「${name}」出现的照片，无法逐张查看（可先点「识别人脸」）`);
      return;
    }
    s.setPeopleDialogOpen(false);
    openFaceReview(c.id);
  };

  const panel = (
    <FacesPanel
      clusters={s.faceClusters}
      soloClusters={s.soloClusters}
      groupOnlyClusters={s.groupOnlyClusters}
      groupPhotoIdxs={s.groupPhotoIdxs}
      groupPhotoSet={s.groupPhotoSet}
      showGroupOnlyPeople={s.showGroupOnlyPeople}
      faceCounts={s.faceCounts}
      suggestions={s.mergeSuggestions}
      peopleCount={s.peopleLibrary.length}
      nameInputs={s.clusterNameInputs}
      items={s.items}
      scanning={s.faceScanning}
      onOpenPeople={() => s.setPeopleDialogOpen(true)}
      onCollapse={() => {
        s.setFaceClusters([]);
        s.setGroupPhotoIdxs([]);
        s.setMergeSuggestions([]);
      }}
      onToggleGroupOnly={() => s.setShowGroupOnlyPeople((on) => !on)}
      onPreview={showFacePreview}
      onNameInput={(id, text) => s.setClusterNameInputs((m) => ({ ...m, [id]: text }))}
      onName={(id) => apply(A.nameCluster(snapshot, id, s.clusterNameInputs[id]))}
      onConfirmSuspect={(id) => apply(A.confirmSuspect(snapshot, id))}
      onRejectSuspect={(id) => apply(A.rejectSuspect(snapshot, id))}
      onClearName={(id) => apply(A.clearClusterName(snapshot, id))}
      onDismiss={(id) => apply(A.dismissCluster(snapshot, id))}
      onReview={openFaceReview}
      onMovePerson={(id) => void movePersonPhotos(folderCtx, s.faceClusters, s.groupPhotoIdxs, id)}
      onMoveGroupPhotos={() => void moveFilesToFolder(folderCtx, s.groupPhotoIdxs, GROUP_PHOTO_FOLDER)}
      onMerge={(a, b) => apply(A.mergeClusters(snapshot, a, b))}
      onDismissMerge={(a, b) => apply(A.dismissMerge(snapshot, a, b))}
    />
  );

  const reviewed = s.reviewClusterId != null ? s.faceClusters.find((c) => c.id === s.reviewClusterId) : undefined;
  const selected = [...s.reviewSelectedFaces];
  const dialogs = (
    <>
      {s.peopleDialogOpen ? (
        <PeopleDialog
          people={s.peopleLibrary}
          selectedIds={s.selectedPeopleIds}
          nameInputs={s.personNameInputs}
          confirmClear={s.confirmClearPeople}
          onClose={() => s.setPeopleDialogOpen(false)}
          onToggle={(id, on) =>
            s.setSelectedPeopleIds((prev) => {
              const next = new Set(prev);
              if (on) next.add(id);
              else next.delete(id);
              return next;
            })
          }
          onNameInput={(id, text) => s.setPersonNameInputs((m) => ({ ...m, [id]: text }))}
          onNameCommit={(id, text) => {
            renamePerson(peopleCtx, id, text);
            s.setPersonNameInputs((m) => {
              const { [id]: _gone, ...rest } = m;
              return rest;
            });
          }}
          onReview={reviewPersonByName}
          onFilter={filterByPerson}
          onDelete={(id) => deletePerson(peopleCtx, id)}
          onMerge={() => mergePeople(peopleCtx)}
          onExport={() => void exportPeople(peopleCtx)}
          onImport={() => void importPeople(peopleCtx)}
          onClearClick={() => {
            if (!s.confirmClearPeople) {
              s.setConfirmClearPeople(true);
              return;
            }
            clearPeople(peopleCtx);
            s.setConfirmClearPeople(false);
          }}
          onClearBlur={() => s.setConfirmClearPeople(false)}
        />
      ) : null}
      {reviewed ? (
        <FaceReview
          cluster={reviewed}
          selected={selected}
          others={s.faceClusters.filter((c) => !!c.name && c.id !== reviewed.id)}
          pickerOpen={s.faceTransfer != null && s.faceTransfer.fromId === reviewed.id}
          onClose={closeFaceReview}
          onPreview={showFacePreview}
          onToggle={(i) =>
            s.setReviewSelectedFaces((prev) => {
              const next = new Set(prev);
              if (next.has(i)) next.delete(i);
              else next.add(i);
              return next;
            })
          }
          onSelectAll={() => s.setReviewSelectedFaces(new Set(reviewed.faces.map((_, i) => i)))}
          onSelectNone={() => s.setReviewSelectedFaces(new Set())}
          onRemove={() => {
            if (apply(A.removeReviewFaces(snapshot, reviewed.id, selected))) closeFaceReview();
          }}
          onOpenPicker={() => s.setFaceTransfer({ fromId: reviewed.id })}
          onClosePicker={() => s.setFaceTransfer(null)}
          onTransfer={(name, target) => {
            if (apply(A.transferReviewFaces(snapshot, reviewed.id, selected, name, target))) closeFaceReview();
          }}
        />
      ) : null}
      {s.facePreview ? <FacePreviewPopup preview={s.facePreview} onClose={() => s.setFacePreview(null)} /> : null}
    </>
  );

  // Before any scan the window holds no library yet: the stored one is read
  // first (a library the window already holds is the newer one).
  const openPeopleLibrary = () => {
    void loadPeople().then((people) => {
      setPeopleLibrary((cur) => (cur.length ? cur : people));
      s.setPeopleDialogOpen(true);
    });
  };
  const peopleButton = <PeopleLibraryButton onOpen={openPeopleLibrary} />;

  return {
    panel,
    dialogs,
    peopleButton,
    faceScanning,
    faceScanProgress,
    /** True while a scan runs; a naming run waits on it. */
    faceScanRunningRef: faceScanRunningRef as { readonly current: boolean },
    /** "识别人脸": every photo of the batch. */
    scanFaces: () => scanFacesRef.current(),
    /** The rows a load or drop brought, scanned a moment later. */
    scheduleScan: (targets: ScanRow[]) => {
      setTimeout(() => scanFacesRef.current(targets), FACE_SCAN_DELAY_MS);
    },
    /** A new batch: a scan of the old one writes nothing, and its people go. */
    forgetBatch: () => {
      faceBatchRef.current++;
      setFaceClusters([]);
      setGroupPhotoIdxs([]);
      setFaceCounts({ faces: 0, photos: 0 });
      setClusterNameInputs({});
    },
  };
}
