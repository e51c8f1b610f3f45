// A chosen folder is read whole, through the shell's own listing and its
// capability: the home beside the application's own storage, a sub-folder
// removed while the walk runs, and chosen folders that cannot be listed.
const T = window.__sorvioTest;
const B = await T.load('batch');
const F = await T.load('shell/fs');
const P = await T.load('shell/path');

/** A batch context whose setters write back into it, as the window's next render would. */
function recorded(init = {}) {
  const status = [];
  const ctx = {
    items: [], folder: '', loadedRoots: [], generating: false, applyingRef: { current: false },
    setItems: (items) => (ctx.items = items), setFolder: (f) => (ctx.folder = f), setLoadedRoots: (r) => (ctx.loadedRoots = r),
    setStatusText: (t) => status.push(t), clearSelection() {}, resetBatchState() {}, rememberRecentFolders() {}, scheduleFaceScan() {},
    ...init,
  };
  return { ctx, status };
}
const below = (root, items) => items.map((r) => r.path.slice(root.length + 1)).sort();

await T.test('the home reads whole; the application\'s own folders below it are left out without a word', async () => {
  const home = await P.homeDir();
  const own = [await P.appDataDir(), await P.appConfigDir(), await P.appCacheDir()];
  const { ctx, status } = recorded();
  await B.loadFolders(ctx, [home]);
  const rows = below(home, ctx.items);
  for (const f of ['fixtures/photos/a.jpg', 'fixtures/photos/2024/b.jpg', 'fixtures/plain.txt']) T.check(`${f} is read`, rows.includes(f), rows.join(' '));
  T.eq('nothing of the application\'s own', ctx.items.filter((r) => own.some((d) => r.path.startsWith(`${d}/`))).map((r) => r.path), []);
  T.eq('the line', status.at(-1), `已读取 ${rows.length} 个文件 · 点击「智能命名」开始`);
  T.eq('the home is the batch\'s folder', [ctx.folder, ctx.loadedRoots], [home, [home]]);
});

await T.test('a sub-folder removed while the walk runs is left out; every other file stays', async () => {
  const root = `${HARNESS_ARG}/sync`;
  const { ctx, status } = recorded({
    // A sync tool removes its temporary folder right after the chosen folder was listed.
    readDir: async (path) => {
      const entries = await F.readDir(path);
      if (path === root) await F.remove(`${root}/.sync-tmp`, { recursive: true });
      return entries;
    },
  });
  await B.loadFolders(ctx, [root]);
  T.eq('rows', below(root, ctx.items), ['c.jpg', 'z/d.jpg']);
  T.eq('the line', status.at(-1), '已读取 2 个文件 · 点击「智能命名」开始');
});

await T.test('a chosen folder that cannot be listed at all says why in Chinese and keeps the batch', async () => {
  const webview = `${await P.appDataDir()}/webview`;
  const cases = [
    [`${HARNESS_ARG}/missing`, '没能读取「missing」：找不到这个文件夹，可能已被移走或删除'],
    [`${HARNESS_ARG}/plain.txt`, '没能读取「plain.txt」：这不是一个文件夹'],
    [webview, '没能读取「webview」：这是本程序自己的存储文件夹，不能读取'],
  ];
  for (const [path, line] of cases) {
    const kept = [B.rowFromSeed(B.seedOf(`${HARNESS_ARG}/photos/a.jpg`))];
    const { ctx, status } = recorded({ items: kept, folder: `${HARNESS_ARG}/photos`, loadedRoots: [`${HARNESS_ARG}/photos`] });
    await B.loadFolders(ctx, [path]);
    T.eq(path, [status, ctx.items === kept, ctx.loadedRoots], [['读取文件中…', line], true, [`${HARNESS_ARG}/photos`]]);
  }
  // Beside a folder that reads, the one that does not is named.
  const { ctx, status } = recorded();
  await B.loadFolders(ctx, [`${HARNESS_ARG}/photos`, `${HARNESS_ARG}/missing`]);
  T.eq('rows of the folder that reads', below(`${HARNESS_ARG}/photos`, ctx.items), ['2024/b.jpg', 'a.jpg']);
  T.eq('its line', status.at(-1), '已读取 2 个文件（「missing」读不了：找不到这个文件夹，可能已被移走或删除） · 点击「智能命名」开始');
});

await T.test('our own folders reached through links: refused when chosen, left out below a chosen home', async () => {
  const refusal = (name) => `没能读取「${name}」：这是本程序自己的存储文件夹，不能读取`;
  for (const [path, line] of [
    [await P.appDataDir(), refusal('com.sorvio.app')],
    [`${HARNESS_ARG}/data-link`, refusal('data-link')],
    [`${HARNESS_ARG}/home-link/.config/com.sorvio.app`, refusal('com.sorvio.app')],
  ]) {
    const { ctx, status } = recorded();
    await B.loadFolders(ctx, [path]);
    T.eq(path, [status.at(-1), ctx.items.length], [line, 0]);
  }
  const linked = `${HARNESS_ARG}/home-link`;
  const { ctx, status } = recorded();
  await B.loadFolders(ctx, [linked]);
  const rows = below(linked, ctx.items);
  T.check('the home\'s own files are read', rows.includes('fixtures/photos/a.jpg'), rows.join(' '));
  T.eq('nothing planted in our folders', rows.filter((r) => r.endsWith('planted.jpg')), []);
  T.eq('the line', status.at(-1), `已读取 ${rows.length} 个文件 · 点击「智能命名」开始`);
});

await T.done();
