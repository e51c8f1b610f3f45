// File names that are not UTF-8, through the shell's real fs service: listed
// readably, renamed, moved, recorded and restored as the very same files.
const T = window.__sorvioTest;
const B = await T.load('batch');
const F = await T.load('shell/fs');
const P = await T.load('common/paths');
const root = `${HARNESS_ARG}/gbk`;

/** The names in a folder as the user reads them, with what each file holds. */
async function shown(dir) {
  const out = [];
  for (const e of await F.readDir(dir)) out.push([P.readableName(e.name), e.isDirectory ? 'folder' : await F.readTextFile(`${dir}/${e.name}`)]);
  return Object.fromEntries(out.sort(([a], [b]) => (a < b ? -1 : 1)));
}

await T.test('a GBK folder is listed, named, moved and restored', async () => {
  const [folderEntry] = await F.readDir(root);
  T.eq('the folder reads as Chinese', P.readableName(folderEntry.name), '照片');
  const folder = `${root}/${folderEntry.name}`;
  const ctx = {
    items: [], folder: '', loadedRoots: [], generating: false, applyingRef: { current: false },
    setItems: (x) => (ctx.items = x), setFolder: (f) => (ctx.folder = f), setLoadedRoots: (r) => (ctx.loadedRoots = r),
    setStatusText: (t) => (ctx.status = t), clearSelection() {}, resetBatchState() {}, rememberRecentFolders() {}, scheduleFaceScan() {},
  };
  await B.loadFolders(ctx, [folder]);
  T.eq('rows show decoded names', ctx.items.map((it) => it.name).sort(), ['中文.jpg', '山.jpg', '海边.jpg']);
  T.check('no replacement characters', ctx.items.every((it) => !it.name.includes('\ufffd')), JSON.stringify(ctx.items));
  const before = await shown(folder);
  const sorted = (o) => Object.fromEntries(Object.entries(o).sort(([a], [b]) => (a < b ? -1 : 1)));
  T.eq('on disk', before, sorted({ '中文.jpg': 'zhongwen', '海边.jpg': 'haibian', '山.jpg': 'shan' }));

  const named = { '中文.jpg': '文字', '海边.jpg': '大海', '山.jpg': '' };
  let items = ctx.items.map((it) => ({ ...it, suggested: named[it.name] }));
  const s = { history: [], status: '' };
  const common = {
    applyingRef: { current: false }, setApplying() {}, setApplyingPath() {},
    setItems: (u) => (items = typeof u === 'function' ? u(items) : u),
    setRenameHistory: (u) => (s.history = typeof u === 'function' ? u(s.history) : u),
    setStatusText: (t) => (s.status = t), migrateFaceCache() {},
  };
  const finalNames = B.finalNames(items, { presetId: 'general', fields: ['subject'], separator: '_', dateFormat: 'YYYY-MM-DD' });
  await B.handleApply({ ...common, items, finalNames, renameHistory: [], writeXmp: false, renameStats: 0, isPreviewMode: false, setRenameStats() {}, saveStats() {} });
  T.eq('applied', s.status.startsWith('已应用 2 个新名称'), true);
  T.eq('renamed on disk', await shown(folder), sorted({ '文字.jpg': 'zhongwen', '大海.jpg': 'haibian', '山.jpg': 'shan' }));

  // A move into a sub-folder of a GBK folder, recorded like the sorting tools do.
  await F.mkdir(`${folder}/jpg`);
  const from = items.find((it) => it.suggested === '大海').path;
  const to = await B.renameSafely(from, `${folder}/jpg/大海.jpg`);
  await B.saveHistory([...s.history, { from, to }]);
  T.eq('moved', await shown(`${folder}/jpg`), { '大海.jpg': 'haibian' });

  // Undo as after a restart: the history comes from its file.
  const history = await B.loadHistory();
  T.eq('history holds the three moves', history.length, 3);
  await B.handleUndo({ ...common, renameHistory: history });
  T.eq('undo status', s.status, '已恢复原名');
  T.eq('names back', await shown(folder), sorted({ ...before, jpg: 'folder' }));
  T.eq('rows show the decoded names again', items.map((it) => it.name).sort(), ['中文.jpg', '山.jpg', '海边.jpg']);
  T.eq('rows find their files', (await Promise.all(items.map((it) => F.exists(it.path)))).every(Boolean), true);
});

await T.test('a symbolic link is not copied to another device, and the message says so', async () => {
  const disk = `${HARNESS_ARG}/disk`;
  const r = await B.renameSafely(`${disk}/link.jpg`, `${HARNESS_ARG}/far/link.jpg`).then(
    (value) => ({ ok: true, value }),
    (e) => ({ ok: false, message: e instanceof Error ? e.message : String(e) }),
  );
  T.eq('refused with what happened', r, { ok: false, message: B.MSG_SOURCE_IS_LINK });
  T.eq('the link stays', (await F.readDir(disk)).map((e) => [e.name, e.isSymlink]).sort(), [['link.jpg', true], ['photo.jpg', false]]);
  T.eq('nothing on the other device', await F.readDir(`${HARNESS_ARG}/far`), []);
});
await T.done();
