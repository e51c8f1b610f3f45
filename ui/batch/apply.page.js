// Apply and undo through the shell's real fs service on a fixture folder.
const T = window.__sorvioTest;
const B = await T.load('batch');
const { invokeService } = await T.load('shell/bridge');
const root = `${HARNESS_ARG}/batch`;

let fsReady = true;
try {
  await invokeService('fs', 'exists', { path: root });
} catch (e) {
  fsReady = false;
  T.check('the shell answers fs calls', false, String(e));
}

if (fsReady) {
  const names = async (dir) => (await B.walkFolder(dir)).map((s) => s.path.slice(root.length + 1)).sort();
  const ctx = {
    items: [], folder: '', loadedRoots: [], generating: false, applyingRef: { current: false },
    setItems: (x) => (ctx.items = x), setFolder: (f) => (ctx.folder = f), setLoadedRoots: (r) => (ctx.loadedRoots = r),
    setStatusText: (t) => (ctx.status = t), clearSelection() {}, resetBatchState() {}, rememberRecentFolders() {}, scheduleFaceScan() {},
  };
  await T.test('load, apply and undo on the native service', async () => {
    await B.loadFolders(ctx, [root]);
    T.eq('status', ctx.status, '已读取 6 个文件 · 点击「智能命名」开始');
    const original = await names(root);
    const named = { 'IMG_1.HEIC': '日落', 'IMG_1.MOV': '日落', 'DSC_2.jpg': '海边日落', 'DSC_3.jpg': '山' };
    let items = ctx.items.map((it) => ({ ...it, suggested: named[it.name] ?? '' }));
    const finalNames = B.finalNames(items, { presetId: 'general', fields: ['subject'], separator: '_', dateFormat: 'YYYY-MM-DD' });
    const s = { history: [], status: '' };
    const common = applyWiring((u) => (items = typeof u === 'function' ? u(items) : u), s);
    await B.handleApply({ ...common, items, finalNames, renameHistory: [], writeXmp: true, renameStats: 0, isPreviewMode: false, setRenameStats() {}, saveStats() {} });
    T.check('applied', s.status.startsWith('已应用 4 个新名称 · 另外存了 4 份描述文件'), s.status);
    const after = await names(root);
    T.eq('renamed on disk', after, ['sub/山.jpg', '报告.pdf', '日落.HEIC', '日落.MOV', '海边日落.jpg', '海边日落-01.jpg'].sort());
    T.eq('outside file kept', await (await T.load('shell/fs')).readTextFile(`${root}/海边日落.jpg`), '海边日落.jpg');
    T.eq('history on disk', await B.loadHistory(), s.history);
    await B.handleUndo({ ...common, renameHistory: s.history });
    T.eq('undo status', s.status, '已恢复原名');
    T.eq('names back', await names(root), original);
    T.eq('history emptied', await B.loadHistory(), []);
  });

  // "应用新名称" clicked again, as the partial-failure message asks: files that
  // took a suffix because their name was taken stay where they are.
  await T.test('an apply repeated on a batch with taken names moves nothing', async () => {
    const dir = `${HARNESS_ARG}/again`;
    const F = await T.load('shell/fs');
    const listing = async () => (await F.readDir(dir)).map((e) => e.name).sort();
    const loaded = { ...ctx, items: [] };
    loaded.setItems = (x) => (loaded.items = x);
    loaded.setStatusText = (t) => (loaded.status = t);
    await B.loadFolders(loaded, [dir]);
    const original = await listing();
    const named = { 'IMG_5.HEIC': '合影', 'IMG_5.MOV': '合影', 'DSC_6.NEF': '山', 'DSC_6.jpg': '山', 'x.txt': '笔记' };
    let items = loaded.items.map((it) => ({ ...it, suggested: named[it.name] ?? '' }));
    T.eq('pairs', items.filter((it) => it.pairId).map((it) => it.name).sort(), ['DSC_6.NEF', 'DSC_6.jpg', 'IMG_5.HEIC', 'IMG_5.MOV']);
    const s = { history: [], status: '', stats: 0 };
    const common = applyWiring((u) => (items = typeof u === 'function' ? u(items) : u), s);
    const apply = () => B.handleApply({
      ...common, items, finalNames: B.finalNames(items, { presetId: 'general', fields: ['subject'], separator: '_', dateFormat: 'YYYY-MM-DD' }),
      renameHistory: s.history, writeXmp: true, renameStats: s.stats, isPreviewMode: false, setRenameStats: (n) => (s.stats = n), saveStats() {},
    });
    await apply();
    T.eq('first apply', s.status, '已应用 5 个新名称 · 另外存了 5 份描述文件 · 累计已整理 5 个文件');
    const placed = await listing();
    T.eq('placed with suffixes and sidecars', placed, [
      '合影.HEIC', '合影.HEIC.xmp', '合影-01.MOV', '合影-01.MOV.xmp', '合影.MOV', '山.NEF', '山.NEF.xmp', '山-01.jpg', '山-01.jpg.xmp', '山.jpg',
      '笔记.txt', '笔记-01.txt', '笔记-02.txt', '笔记-02.txt.xmp',
    ].sort());
    const firstHistory = s.history.map(({ from, to }) => ({ from, to }));
    const paths = items.map((it) => it.path);
    for (const round of [2, 3]) {
      await apply();
      T.eq(`round ${round}: nothing moved, no sidecar beside a vanished name`, await listing(), placed);
      T.eq(`round ${round}: rows where they were`, items.map((it) => it.path), paths);
      // Each file lands on its own path: counted and recorded as in place.
      const added = s.history.slice(firstHistory.length + (round - 2) * 5).map(({ from, to }) => ({ from, to }));
      T.check(`round ${round}: only in-place entries recorded`, added.length === 5 && added.every((e) => e.from === e.to), JSON.stringify(added));
      T.check(`round ${round}: status`, s.status.startsWith(`已应用 5 个新名称 · 另外存了 5 份描述文件 · 累计已整理 ${5 * round} 个文件`), s.status);
    }
    T.eq('history on disk', await B.loadHistory(), s.history);
    await B.handleUndo({ ...common, renameHistory: s.history });
    T.eq('undo status', s.status, '已恢复原名');
    T.eq('names back', (await listing()).filter((n) => !n.endsWith('.xmp')), original);
  });
}
await T.done();
