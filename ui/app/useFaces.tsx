// The faces panel and its popups wired to the window's state: each handler
// reads the state on screen and writes back only through the setters.
import { useEffect, type Dispatch, type MutableRefObject, type SetStateAction } from 'react';
import type { HistoryEntry } from '../batch/history';
import type { FileItem } from '../batch/types';
import * as A from '../faces/actions';
import { FaceReview, FacePreviewPopup, PeopleDialog, PeopleLibraryButton, type FacePreview } from '../faces/FaceDialogs';
import { FacesPanel } from '../faces/FacesPanel';
import { GROUP_PHOTO_FOLDER, moveFilesToFolder, movePersonPhotos, type PersonFolderContext } from '../faces/personFolders';
import { clearPeople, deletePerson, exportPeople, importPeople, loadPeople, mergePeople, renamePerson, savePeople, type PeopleContext } from '../faces/people';
import { loadCorrections, onCorrectionsSaveFailed } from '../faces/corrections';
import { onPeopleSaveFailed } from '../faces/peopleStore';
import type { ClusterFaceRef, FaceCluster, FaceCounts, MergeSuggestion, Person } from '../faces/types';

type Set_<T> = Dispatch<SetStateAction<T>>;

export interface FacesState {
  items: FileItem[];
  itemsRef: MutableRefObject<FileItem[]>;
  setItems: Set_<FileItem[]>;
  loadedRoots: string[];
  folder: string;
  setRenameHistory: Set_<HistoryEntry[]>;
  setStatusText: Set_<string>;
  setSearchText: Set_<string>;
  faceClusters: FaceCluster[];
  setFaceClusters: Set_<FaceCluster[]>;
  groupPhotoIdxs: number[];
  setGroupPhotoIdxs: Set_<number[]>;
  groupPhotoSet: ReadonlySet<number>;
  soloClusters: FaceCluster[];
  groupOnlyClusters: FaceCluster[];
  showGroupOnlyPeople: boolean;
  setShowGroupOnlyPeople: Set_<boolean>;
  faceCounts: FaceCounts;
  mergeSuggestions: MergeSuggestion[];
  setMergeSuggestions: Set_<MergeSuggestion[]>;
  peopleLibrary: Person[];
  setPeopleLibrary: Set_<Person[]>;
  clusterNameInputs: Record<string, string>;
  setClusterNameInputs: Set_<Record<string, string>>;
  facePreview: FacePreview | null;
  setFacePreview: Set_<FacePreview | null>;
  peopleDialogOpen: boolean;
  setPeopleDialogOpen: Set_<boolean>;
  personNameInputs: Record<string, string>;
  setPersonNameInputs: Set_<Record<string, string>>;
  selectedPeopleIds: Set<string>;
  setSelectedPeopleIds: Set_<Set<string>>;
  confirmClearPeople: boolean;
  setConfirmClearPeople: Set_<boolean>;
  reviewClusterId: string | null;
  setReviewClusterId: Set_<string | null>;
  reviewSelectedFaces: Set<number>;
  setReviewSelectedFaces: Set_<Set<number>>;
  faceScanning: boolean;
  faceTransfer: { fromId: string } | null;
  setFaceTransfer: Set_<{ fromId: string } | null>;
}

export function useFaces(s: FacesState) {
  // A library that could not be saved is told in the status line (it lands
  // after the message of the change that was being saved).
  const { setStatusText, setPeopleLibrary } = s;
  useEffect(() => onPeopleSaveFailed(setStatusText), [setStatusText]);
  useEffect(() => onCorrectionsSaveFailed(setStatusText), [setStatusText]);
  // The corrections are read at start; a scan waits for them.
  useEffect(() => {
    void loadCorrections();
  }, []);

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

  return { panel, dialogs, peopleButton };
}
