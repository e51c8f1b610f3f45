// The main window: each screen keeps its state and handlers in a hook beside
// it; here they are wired to one another and laid out.
import { useMemo, useState } from 'react';
import { migrateFaceCache } from '../faces/cache';
import { useFaces } from '../faces/useFaces';
import { DetailPanel } from './DetailPanel';
import { EmptyState } from './EmptyState';
import { FileTable } from './FileTable';
import { Footer } from './Footer';
import { Header } from './Header';
import { StatusLine } from './Progress';
import { Toolbar } from './Toolbar';
import { isPreviewMode } from './preview';
import { EngineBar } from './settings/EngineBar';
import { SettingsDrawer } from './settings/SettingsDrawer';
import { UpdateButton } from './settings/UpdateButton';
import { useEngine } from './settings/useEngine';
import { useSettings } from './settings/useSettings';
import { useTools } from './settings/useTools';
import { useUpdate } from './settings/useUpdate';
import { useWatcher } from './settings/useWatcher';
import { sampleItemOf, templateFieldAvailability as fieldAvailability, templatePreviewValues as previewValues } from './state';
import { useApply } from './useApply';
import { batchLoadHandlers, useBatch } from './useBatch';
import { useDragDrop } from './useDragDrop';
import { useFeedback } from './useFeedback';
import { useNaming } from './useNaming';
import { useReplace } from './useReplace';
import { useStartup } from './useStartup';
import { useRowMarks, useTable } from './useTable';

export { isPreviewMode };

export default function App() {
  // The status line: almost every flow writes it; the last message wins.
  const [statusText, setStatusText] = useState('');

  const settings = useSettings(setStatusText);
  const engine = useEngine(settings.aiSettings, setStatusText);
  const update = useUpdate(setStatusText, isPreviewMode);
  const batch = useBatch(settings.template);
  const { items, itemsRef, setItems, loadedRoots, folder, hasItems, finalNames } = batch;

  const apply = useApply({ items, finalNames, writeXmp: settings.writeXmp, isPreviewMode, setItems, setStatusText, migrateFaceCache });
  const replace = useReplace({ items, setItems, setStatusText });
  const table = useTable({ items, itemsRef, setItems, finalNames });
  const faces = useFaces({
    items,
    itemsRef,
    setItems,
    loadedRoots,
    folder,
    setRenameHistory: apply.setRenameHistory,
    setStatusText,
    setSearchText: table.setSearchText,
  });
  const naming = useNaming({
    items,
    itemsRef,
    setItems,
    loadedRoots,
    selectedIdxs: batch.selectedIdxs,
    clearSelection: batch.clearSelection,
    aiSettings: settings.aiSettings,
    stylePref: settings.stylePref,
    faceScanRunningRef: faces.faceScanRunningRef,
    setStatusText,
    setLastEngineInfo: engine.setLastEngineInfo,
    setEngineStatus: engine.setEngineStatus,
    setEngineMessage: engine.setEngineMessage,
    setReplaceUndo: replace.setReplaceUndo,
    setLastReplaceKey: replace.setLastReplaceKey,
  });
  const marks = useRowMarks(naming.generatingIdx, apply.applyingPath);
  const tools = useTools({ items, loadedRoots, folder, isPreviewMode, setItems, setRenameHistory: apply.setRenameHistory, setStatusText, migrateFaceCache });
  const watch = useWatcher({ items, itemsRef, loadedRoots, folder, setItems, setToolsMessage: tools.setToolsMessage, setStatusText });

  const load = batchLoadHandlers(batch, {
    generating: naming.generating,
    namingBusy: naming.busy,
    applyingRef: apply.applyingRef,
    setStatusText,
    resetBatchState: () => {
      faces.forgetBatch();
      replace.forget();
      naming.forgetMainPerson();
    },
    scheduleFaceScan: faces.scheduleScan,
  });
  const drag = useDragDrop(load.onDrop);
  const feedback = useFeedback();
  useStartup({
    setRenameHistory: apply.setRenameHistory,
    setStatusText,
    checkForUpdate: () => void update.checkForUpdate(false),
    checkEngineStatus: () => void engine.checkEngineStatus(),
    reopenFolders: load.reopenFolders,
    resumeWatching: watch.resumeWatching,
  });

  // The rule tab's view of the batch.
  const templateFieldAvailability = useMemo(() => fieldAvailability(items), [items]);
  const sampleItem = useMemo(() => sampleItemOf(items), [items]);
  const templatePreviewValues = useMemo(() => previewValues(sampleItem), [sampleItem]);

  const showWork = !!folder || hasItems;
  const updateButton = (
    <UpdateButton
      updateStatus={update.updateStatus}
      updateVersion={update.updateVersion}
      updatePercent={update.updatePercent}
      onCheck={() => void update.checkForUpdate(true)}
      onInstall={() => void update.installUpdate()}
    />
  );
  const engineBar = (
    <EngineBar
      engineStatus={engine.engineStatus}
      engineMessage={engine.engineMessage}
      provider={String(settings.aiSettings.provider)}
      downloadPercent={engine.downloadPercent}
      downloadText={engine.downloadText}
      onDownload={() => void engine.handleDownloadModel()}
      onCheck={() => void engine.checkEngineStatus()}
    />
  );
  const settingsDrawer = (
    <SettingsDrawer
      settingsTab={settings.settingsTab}
      setSettingsTab={settings.setSettingsTab}
      onClose={() => settings.setSettingsOpen(false)}
      template={settings.template}
      setTemplate={settings.setTemplate}
      templateFieldAvailability={templateFieldAvailability}
      sampleItem={sampleItem}
      templatePreviewValues={templatePreviewValues}
      items={items}
      stylePref={settings.stylePref}
      setStylePref={settings.setStylePref}
      writeXmp={settings.writeXmp}
      setWriteXmp={settings.setWriteXmp}
      aiSettings={settings.aiSettings}
      setAiSettings={settings.setAiSettings}
      flushKeys={settings.flushKeys}
      connectionTestResult={settings.connectionTestResult}
      setConnectionTestResult={settings.setConnectionTestResult}
      connectionTesting={settings.connectionTesting}
      setConnectionTesting={settings.setConnectionTesting}
      engineStatus={engine.engineStatus}
      lastEngineInfo={engine.lastEngineInfo}
      engineMessage={engine.engineMessage}
      setEngineMessage={engine.setEngineMessage}
      downloadPercent={engine.downloadPercent}
      downloadText={engine.downloadText}
      ollamaModels={engine.ollamaModels}
      checkEngineStatus={() => void engine.checkEngineStatus()}
      handleDownloadModel={() => void engine.handleDownloadModel()}
      setStatusText={setStatusText}
      hasItems={hasItems}
      watching={watch.watching}
      toolsMessage={tools.toolsMessage}
      onSaveRenameLog={tools.onSaveRenameLog}
      onSortByExtension={tools.onSortByExtension}
      onSortByOrientation={tools.onSortByOrientation}
      onToggleWatch={watch.onToggleWatch}
    />
  );

  return (
    <div className="flex min-h-full flex-col bg-page">
      <Header
        watching={watch.watching}
        folder={folder}
        loadedRoots={loadedRoots}
        renameStats={apply.renameStats}
        updateButton={updateButton}
        peopleButton={faces.peopleButton}
      />
      <main ref={table.setMainEl} className="flex flex-1 flex-col gap-6 px-4 pt-8 md:px-8">
        {!showWork ? (
          <>
            {/* What a start has to say (the page loaded again after its web process died, a history kept aside). */}
            {statusText ? <StatusLine text={statusText} /> : null}
            <EmptyState recentFolders={batch.recentFolders} onChooseFolders={load.onChooseFolders} onLoadFolder={(f) => load.onLoadFolders([f])} />
          </>
        ) : (
          <div data-testid="work-area" className="flex flex-col gap-3">
            <Toolbar
              hasItems={hasItems}
              hasSuggestions={batch.hasSuggestions}
              remainingCount={batch.remainingCount}
              generating={naming.generating}
              faceScanning={faces.faceScanning}
              faceScanProgress={faces.faceScanProgress}
              selectedCount={batch.selectedIdxs.size}
              applying={apply.applying}
              canUndo={apply.canUndo}
              notesPill={naming.notesPill}
              onChooseFolders={load.onChooseFolders}
              onAddFolders={load.onAddFolders}
              onStartNaming={naming.startNaming}
              onRegenerateSelection={naming.onRegenerateSelection}
              onClearSelection={batch.clearSelection}
              onApply={apply.onApply}
              onUndo={apply.onUndo}
              onToggleReplace={replace.toggleBar}
              onScanFaces={faces.scanFaces}
              onOpenSettings={() => settings.setSettingsOpen(true)}
            />
            {hasItems ? naming.notesPanel : null}
            {faces.panel}
            {replace.bar}
            <StatusLine text={statusText} />
            {engineBar}
            {naming.progress}
          </div>
        )}
        {settings.settingsOpen ? settingsDrawer : null}
        {showWork ? (
          <div ref={table.setTableGridEl} data-testid="table-grid" className="grid grid-cols-1 gap-6 lg:h-[calc(100vh-330px)] lg:grid-cols-[minmax(0,1fr)_320px]">
            <FileTable
              items={items}
              visibleRows={table.visibleRows}
              finalNames={finalNames}
              doneCount={batch.doneCount}
              folder={folder}
              searchText={table.searchText}
              searchQuery={table.searchQuery}
              detailPath={table.detailPath}
              selectedIdxs={batch.selectedIdxs}
              markOf={marks.markOf}
              spinningOf={marks.spinningOf}
              generatingIdx={naming.generatingIdx}
              relativeSubfolder={batch.relativeSubfolder}
              rootFolderOf={batch.rootFolderOf}
              onSearch={table.setSearchText}
              onRowClick={table.onRowClick}
              onToggleSelect={batch.onToggleSelect}
              onNameInput={table.onNameInput}
              onNameBlur={table.onNameBlur}
            />
            <DetailPanel item={table.detailItem} finalName={table.detailFinalName} preview={table.detailPicture} />
          </div>
        ) : null}
        <Footer onFeedback={feedback.open} />
      </main>
      {faces.dialogs}
      {feedback.dialog}
      {drag.overlay}
    </div>
  );
}
