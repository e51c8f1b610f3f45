// Sorting by extension and by orientation on real folders through the shell's
// fs service and the web view's own decoders, then "恢复原名": every file back
// where it was, byte for byte.
const T = window.__sorvioTest;
const B = await T.load('batch');
const F = await T.load('shell/fs');

/** Every file below `root`, by relative path, with a digest of its bytes. */
async function snapshot(root) {
  const out = {};
  for (const seed of await B.walkFolder(root)) {
    const bytes = await F.readFile(seed.path);
    let h = 0x811c9dc5;
    for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193) >>> 0;
    out[seed.path.slice(root.length + 1)] = `${bytes.length}:${h.toString(16)}`;
  }
  return Object.fromEntries(Object.entries(out).sort(([x], [y]) => (x < y ? -1 : 1)));
}

/** Every folder below `root`, empty ones too, by relative path. */
async function folders(root, dir = root, out = []) {
  for (const e of await F.readDir(dir)) {
    if (!e.isDirectory) continue;
    out.push(`${dir}/${e.name}`.slice(root.length + 1));
    await folders(root, `${dir}/${e.name}`, out);
  }
  return out.sort();
}

function windowState(items, root) {
  const st = { items, history: [], tools: [], status: [] };
  const set = (u, prev) => (typeof u === 'function' ? u(prev) : u);
  const ctx = {
    get items() {
      return st.items;
    },
    loadedRoots: [root],
    folder: root,
    setItems: (u) => (st.items = set(u, st.items)),
    setRenameHistory: (u) => (st.history = set(u, st.history)),
    setToolsMessage: (t) => st.tools.push(t),
    setStatusText: (t) => st.status.push(t),
    migrateFaceCache() {},
  };
  const undo = () =>
    B.handleUndo({
      renameHistory: st.history, applyingRef: { current: false }, setApplying() {},
      setItems: ctx.setItems, setRenameHistory: ctx.setRenameHistory, setStatusText: ctx.setStatusText, migrateFaceCache() {},
    });
  return { st, ctx, undo };
}

async function rowsOf(root) {
  return (await B.walkFolder(root)).map(B.rowFromSeed).sort((x, y) => (x.path < y.path ? -1 : 1));
}

await T.test('by extension, then undo', async () => {
  const root = `${HARNESS_ARG}/ext`;
  const before = await snapshot(root);
  const dirsBefore = await folders(root);
  T.eq('folders before', dirsBefore, ['jpg', 'other', 'trip', 'trip/day1', 'trip/day2']);
  const { st, ctx, undo } = windowState(await rowsOf(root), root);
  await B.sortByExtension(ctx);
  T.eq('message', st.tools.at(-1), '已把 7 个文件按后缀分到 4 个子文件夹。想反悔就点主界面的「恢复原名」。');
  T.eq('layout', Object.keys(await snapshot(root)), ['jpg/a-01.jpg', 'jpg/a-02.jpg', 'jpg/a.jpg', 'jpg/kept.jpg', 'nef/DSC_1.NEF', 'other/archive.', 'readme/README']);
  T.eq('rows follow', st.items.map((it) => it.path.slice(root.length + 1)).sort(), Object.keys(await snapshot(root)));
  // A restart before the next apply or undo still knows every move (its crash record is on disk).
  const pairs = (list) => list.filter((e) => e.from !== e.to).map((e) => `${e.from}>${e.to}`).sort();
  T.eq('moves known after a restart', pairs(await B.loadHistory()), pairs(st.history));
  // And which folders the moves made: nef and readme, not jpg or other, which were there.
  const made = (list) => [...new Set(list.map((e) => e.madeFolder).filter(Boolean))].map((f) => f.slice(root.length + 1)).sort();
  T.eq('folders made, after a restart', made(await B.loadHistory()), ['nef', 'readme']);
  T.eq('folders made', made(st.history), ['nef', 'readme']);
  await undo();
  T.eq('undo status', st.status.at(-1), '已恢复原名');
  T.eq('every file back, byte for byte', await snapshot(root), before);
  // The folders the sorting made are gone; the empty one that was there before stays.
  T.eq('folders after undo', await folders(root), dirsBefore);
});

await T.test('a folder name of dots and spaces stays below the chosen folder', async () => {
  const root = `${HARNESS_ARG}/dots/Photos`;
  for (const name of ['. ..', '. .', '..']) {
    const [r] = await B.moveIntoSubfolder([`${root}/trip/a.jpg`], root, name);
    T.eq(`${name}: moved`, [r.error, r.to], [undefined, `${root}/未命名/a.jpg`]);
    T.eq(`${name}: nothing beside the chosen folder`, (await F.readDir(`${HARNESS_ARG}/dots`)).map((e) => e.name), ['Photos']);
    await B.handleUndo({
      renameHistory: [B.moveEntry(r)], applyingRef: { current: false }, setApplying() {}, setItems() {}, setRenameHistory() {}, setStatusText() {}, migrateFaceCache() {},
    });
    T.eq(`${name}: undone`, await folders(root), ['trip']);
  }
  // A name cut at 60 never sends half of an emoji to the shell.
  const [r] = await B.moveIntoSubfolder([`${root}/trip/a.jpg`], root, `${'小'.repeat(59)}🙂`);
  T.eq('emoji at the cut', [r.error, r.to], [undefined, `${root}/${'小'.repeat(59)}/a.jpg`]);
});

await T.test('by orientation, then undo', async () => {
  const root = `${HARNESS_ARG}/orient`;
  const want = {
    'DSC_2.CR3': null, 'DSC_3.ARW': null, 'big.mov': 'portrait', 'phone/IMG_1.jpg': 'portrait', 'phone/VID_1.mp4': 'portrait',
    'shown-tall.mkv': 'portrait', 'square.png': 'square', 'tall.mkv': 'portrait', 'tall.webp': 'portrait', 'wide.avi': 'landscape',
    'wide.webm': 'landscape',
  };
  const got = {};
  for (const rel of Object.keys(want)) got[rel] = await B.detectOrientation(`${root}/${rel}`);
  T.eq('orientations in the window', got, want);
  // The track lists read from Matroska and WebM heads agree with the shell's frames.
  const shown = {};
  for (const rel of ['shown-tall.mkv', 'tall.mkv', 'wide.webm']) {
    const size = await B.windowOrientationReaders.shellFrameSize(`${root}/${rel}`);
    shown[rel] = size && B.classifyOrientation(size.width, size.height);
  }
  T.eq('shell frames agree', shown, { 'shown-tall.mkv': 'portrait', 'tall.mkv': 'portrait', 'wide.webm': 'landscape' });

  const before = await snapshot(root);
  const { st, ctx, undo } = windowState(await rowsOf(root), root);
  await B.sortByOrientation(ctx);
  T.eq('messages', st.tools, [
    '正在判断横竖屏…（视频只读头部信息，大文件也不会卡）',
    '已把 2 个横屏、6 个竖屏分进各自子文件夹（方形 1 个未动）（判断不了 2 个）。想反悔就点「恢复原名」。',
  ]);
  T.eq('status', st.status, ['已按横竖屏分类到子文件夹']);
  T.eq('layout', Object.keys(await snapshot(root)), [
    'DSC_2.CR3', 'DSC_3.ARW', 'square.png', '横屏/wide.avi', '横屏/wide.webm', '竖屏/IMG_1.jpg', '竖屏/VID_1.mp4', '竖屏/big.mov', '竖屏/shown-tall.mkv',
    '竖屏/tall.mkv', '竖屏/tall.webp',
  ]);
  await undo();
  T.eq('every file back, byte for byte', await snapshot(root), before);
  T.eq('横屏 and 竖屏 gone', await folders(root), ['phone']);
});
await T.done();
