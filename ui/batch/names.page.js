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
  const common = applyWiring((u) => (items = typeof u === 'function' ? u(items) : u), s);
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

await T.test('names holding the byte 0x5C stay whole: listed, renamed, logged, sorted, moved to a person folder, undone', async () => {
  const PF = await T.load('faces/personFolders');
  const bs = `${HARNESS_ARG}/bs`;
  const m = JSON.parse(await F.readTextFile(`${bs}/bs.json`));
  const hexOf = (name) => [...P.nameBytes(name)].map((b) => b.toString(16).padStart(2, '0')).join('');
  const fromHex = (hex) => Uint8Array.from(hex.match(/../g).map((h) => parseInt(h, 16)));
  const utf8Hex = (text) => [...new TextEncoder().encode(text)].map((b) => b.toString(16).padStart(2, '0')).join('');
  const sorted = (o) => Object.fromEntries(Object.entries(o).sort(([a], [b]) => (a < b ? -1 : 1)));
  // What the user should read: a UTF-8 name as it is, any other decoded whole as GB18030.
  const shownName = (f) => (f.hex === utf8Hex(f.text) ? f.text : new TextDecoder('gb18030').decode(fromHex(f.hex)));
  T.eq('the GBK name reads whole', shownName(m.files[0]), '運動會.jpg');

  const [rootEntry] = (await F.readDir(bs)).filter((e) => e.isDirectory);
  T.eq('the root folder keeps its bytes', hexOf(rootEntry.name), m.root);
  const root = `${bs}/${rootEntry.name}`;
  /** Every file below the root: its path as bytes (hex segments joined by "/") and a digest of its contents. */
  async function layout(dir = root, rel = []) {
    const out = {};
    for (const e of await F.readDir(dir)) {
      const p = `${dir}/${e.name}`;
      if (e.isDirectory) Object.assign(out, await layout(p, [...rel, hexOf(e.name)]));
      else {
        const bytes = await F.readFile(p);
        let h = 0x811c9dc5;
        for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193) >>> 0;
        out[[...rel, hexOf(e.name)].join('/')] = `${bytes.length}:${h.toString(16)}`;
      }
    }
    return sorted(out);
  }
  const folders = async () => (await F.readDir(root)).filter((e) => e.isDirectory).map((e) => hexOf(e.name)).sort();
  const keyOf = (f) => (f.sub ? `${f.sub}/${f.hex}` : f.hex);
  const before = await layout();
  T.eq('on disk as made', Object.keys(before), m.files.map(keyOf).sort());
  const digest = Object.fromEntries(m.files.map((f) => [f.text, before[keyOf(f)]]));
  /** The layout expected when file `text` is at `where(f)` (hex path), the others where they were. */
  const expectLayout = (where) => sorted(Object.fromEntries(m.files.map((f) => [where(f) ?? keyOf(f), digest[f.text]])));

  const ctx = {
    items: [], folder: '', loadedRoots: [], generating: false, applyingRef: { current: false },
    setItems: (x) => (ctx.items = x), setFolder: (f) => (ctx.folder = f), setLoadedRoots: (r) => (ctx.loadedRoots = r),
    setStatusText: (t) => (ctx.status = t), clearSelection() {}, resetBatchState() {}, rememberRecentFolders() {}, scheduleFaceScan() {},
  };
  const load = async () => {
    await B.loadFolders(ctx, [root]);
    return ctx.items;
  };
  const rowFor = (items, f) => items.find((it) => it.name === shownName(f));
  const checkRows = async (what, items) => {
    T.eq(`${what}: rows show whole names`, items.map((it) => it.name).sort(), m.files.map(shownName).sort());
    T.eq(`${what}: rows find their files`, (await Promise.all(items.map((it) => F.exists(it.path)))).every(Boolean), true);
  };

  // Listed: whole names, and only the file in 誠 is said to be in a sub-folder.
  let items = await load();
  await checkRows('listed', items);
  T.eq('sub-folders', Object.fromEntries(m.files.map((f) => [f.text, P.readablePath(B.relativeSubfolder(rowFor(items, f).path, ctx.loadedRoots, ctx.folder))])),
    { '運動會.jpg': '', '誠實.txt': '', '許功蓋.jpg': '', '表紙.jpg': '誠', 'a\\b.jpg': '' });

  // Renamed, logged, and undone as after a restart.
  const named = { '運動會.jpg': '运动会合影', '誠實.txt': '诚实', '許功蓋.jpg': '许功盖', '表紙.jpg': '表纸', 'a\\b.jpg': '反斜杠' };
  items = items.map((it) => ({ ...it, suggested: named[m.files.find((f) => shownName(f) === it.name).text] }));
  const s = { history: [], status: '' };
  const common = applyWiring((u) => (items = typeof u === 'function' ? u(items) : u), s);
  const finalNames = B.finalNames(items, { presetId: 'general', fields: ['subject'], separator: '_', dateFormat: 'YYYY-MM-DD' });
  await B.handleApply({ ...common, items, finalNames, renameHistory: [], writeXmp: false, renameStats: 0, isPreviewMode: false, setRenameStats() {}, saveStats() {} });
  T.check('applied', s.status.startsWith('已应用 5 个新名称'), s.status);
  const ext = (f) => f.text.slice(f.text.lastIndexOf('.'));
  T.eq('renamed on disk, each in its own folder', await layout(), expectLayout((f) => (f.sub ? `${f.sub}/` : '') + utf8Hex(named[f.text] + ext(f))));
  const tools = [];
  await B.saveRenameLog({ items, loadedRoots: ctx.loadedRoots, folder: ctx.folder, isPreviewMode: false, setToolsMessage: (t) => tools.push(t), setStatusText() {} });
  const logEntry = (await F.readDir(root)).find((e) => e.name.startsWith('命名记录_'));
  T.check('a rename log', !!logEntry, tools.join(' | '));
  if (logEntry) {
    const log = await F.readTextFile(`${root}/${logEntry.name}`);
    for (const f of m.files) T.check(`the log names ${f.text} whole`, log.includes(`. ${shownName(f)}\n   → ${named[f.text]}`), log);
    await F.remove(`${root}/${logEntry.name}`);
  }
  await B.handleUndo({ ...common, renameHistory: await B.loadHistory() });
  T.eq('undo status', s.status, '已恢复原名');
  T.eq('every name back, byte for byte', await layout(), before);
  await checkRows('after undo', items);

  // The sorters and the person folders, each undone.
  const state = () => {
    const st = { items: [], history: [], tools: [], status: [] };
    const set = (u, prev) => (typeof u === 'function' ? u(prev) : u);
    const sctx = {
      get items() { return st.items; },
      itemsRef: { get current() { return st.items; } },
      loadedRoots: ctx.loadedRoots, folder: ctx.folder,
      setItems: (u) => (st.items = set(u, st.items)),
      setRenameHistory: (u) => (st.history = set(u, st.history)),
      setToolsMessage: (t) => st.tools.push(t),
      setStatusText: (t) => st.status.push(t),
      migrateFaceCache() {},
    };
    const undo = () => B.handleUndo({
      renameHistory: st.history, applyingRef: { current: false }, setApplying() {},
      setItems: sctx.setItems, setRenameHistory: sctx.setRenameHistory, setStatusText: sctx.setStatusText, migrateFaceCache() {},
    });
    return { st, sctx, undo };
  };
  // The text file has no orientation and stays.
  const orientation = { '運動會.jpg': '横屏', '表紙.jpg': '横屏', '許功蓋.jpg': '竖屏', 'a\\b.jpg': '竖屏' };
  const moves = [
    ['按后缀归类', (sctx) => B.sortByExtension(sctx), (f) => `${utf8Hex(ext(f).slice(1))}/${f.hex}`],
    ['横竖屏归类', (sctx) => B.sortByOrientation(sctx), (f) => (orientation[f.text] ? `${utf8Hex(orientation[f.text])}/${f.hex}` : undefined)],
    ['person folder', (sctx) => {
      const idxs = ['運動會.jpg', '表紙.jpg', 'a\\b.jpg', '許功蓋.jpg'].map((t) => sctx.items.indexOf(rowFor(sctx.items, m.files.find((f) => f.text === t))));
      return PF.moveFilesToFolder(sctx, idxs, '小明');
    }, (f) => (f.text.endsWith('.jpg') ? `${utf8Hex('小明')}/${f.hex}` : undefined)],
  ];
  for (const [what, run, where] of moves) {
    const { st, sctx, undo } = state();
    st.items = await load();
    await run(sctx);
    T.eq(`${what}: every file whole in its folder`, await layout(), expectLayout(where));
    await checkRows(what, st.items);
    await undo();
    T.eq(`${what}: undone`, st.status.at(-1), '已恢复原名');
    T.eq(`${what}: every name back, byte for byte`, await layout(), before);
    T.eq(`${what}: the folders it made are gone`, await folders(), [m.sub]);
    await checkRows(`${what}, undone`, st.items);
  }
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
