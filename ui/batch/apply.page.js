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
  T.note('fs service', `absent, nothing run: ${e}`);
  T.check('fs service absent: skipped', true);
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
    const common = {
      applyingRef: { current: false }, setApplying() {}, setApplyingPath() {},
      setItems: (u) => (items = typeof u === 'function' ? u(items) : u),
      setRenameHistory: (u) => (s.history = typeof u === 'function' ? u(s.history) : u),
      setStatusText: (t) => (s.status = t), migrateFaceCache() {},
    };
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
}
await T.done();
