// The batch tools on a real folder: the replace bar on the main screen, then
// the "更多能力" tab of the settings drawer: sorting by extension and taking it
// back, sorting by orientation, and the folder watcher picking up a copied file.
const folder = ARG.fixtures;
const status = () => text($('[data-testid=status-line]'));
const rowOf = (name) => tableRows().find((r) => rowName(r) === name);
const nameBox = (name) => rowOf(name).querySelector('.col-span-6 input');
const fsTree = async (dir, prefix = '') => {
  const out = [];
  for (const e of (await B.invoke('plugin:fs|read_dir', { path: dir })) || []) {
    if (e.isDirectory) out.push(...(await fsTree(`${dir}/${e.name}`, `${prefix}${e.name}/`)));
    else out.push(`${prefix}${e.name}`);
  }
  return out.sort();
};

await step('open a folder', async () => {
  control('选择文件夹').click();
  await chooseFolders([folder], 4);
  await until('rows', () => tableRows().length === 4);
  report.before = await fsTree(folder);
  // The face scan that loading starts reports in the status line too: let it finish first.
  await until('face scan done', () => control('识别人脸') && !/^(已读取|正在加载人脸模型|正在识别第)/.test(status() || ''), 60000);
  report.afterScan = status();
});

await step('replace in every proposal, then take it back', async () => {
  for (const [name, value] of [['wide.jpg', '1927年_合影'], ['tall.jpg', '合影']]) {
    const box = nameBox(name);
    box.focus();
    typeInto(box, value);
    box.blur();
  }
  control('批量替换').click();
  const bar = await until('replace bar', () => $('[data-testid=replace-bar]'));
  typeInto($('input[placeholder="查找（如 1927年）"]', bar), '1927年');
  await frame();
  control('应用到全部', bar).click();
  await until('replaced', () => status() === '已对 1 个新名称执行替换：1927年 → （删除）');
  eq('names after replace', [nameBox('wide.jpg').value, nameBox('tall.jpg').value], ['_合影', '合影']);
  check('the same replace cannot run again', control('应用到全部', bar).disabled);
  check('undo offered', !control('撤销替换', bar).disabled);
  report.replaceShot = await snap('replaced');
  control('撤销替换', bar).click();
  await until('taken back', () => status() === '已撤销上一次批量替换（恢复 1 个）');
  eq('names back', [nameBox('wide.jpg').value, nameBox('tall.jpg').value], ['1927年_合影', '合影']);
  await until('undo off', () => control('撤销替换', bar).disabled);
});

const drawer = () => $('[data-settings-drawer]');
const toolsMessage = () => text($('[data-tools-message]'));
/** The button of the tools tab's row titled `title`. */
const toolButton = (title) => {
  const row = $$('[data-settings-drawer] .divide-y > div').find((r) => text(r).startsWith(title));
  return row ? row.querySelector('button') : null;
};
async function openTools() {
  control('高级设置').click();
  await until('drawer', () => drawer());
  $('[data-tab=ability]').click();
  await until('tools tab', () => toolButton('按后缀归类'));
  // Pictures of the drawer once it has slid in.
  await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));
}
async function closeDrawer() {
  $('[data-settings-drawer] button[title=关闭]').click();
  await until('drawer closed', () => !drawer());
}

await step('sort by extension, then 恢复原名', async () => {
  await openTools();
  toolButton('按后缀归类').click();
  await until('sorted', () => (toolsMessage() || '').startsWith('已把'));
  eq('tools message', toolsMessage(), '已把 4 个文件按后缀分到 2 个子文件夹。想反悔就点主界面的「恢复原名」。');
  eq('status', status(), '已按类型整理到子文件夹');
  eq('on disk', await fsTree(folder), ['jpg/tall.jpg', 'jpg/wide.jpg', 'txt/notes-01.txt', 'txt/notes.txt']);
  report.toolsShot = await snap('tools');
  await closeDrawer();
  await until('rows follow', () => tableRows().every((r) => /在 (jpg|txt)\/ 里/.test(text(r))));
  control('恢复原名').click();
  await until('undone', () => status() === '已恢复原名');
  eq('back on disk', await fsTree(folder), report.before);
});

await step('sort by orientation, then 恢复原名', async () => {
  await openTools();
  toolButton('横竖屏归类').click();
  await until('sorted', () => /^已把 \d+ 个横屏/.test(toolsMessage() || ''));
  eq('tools message', toolsMessage(), '已把 1 个横屏、1 个竖屏分进各自子文件夹（判断不了 2 个）。想反悔就点「恢复原名」。');
  eq('on disk', await fsTree(folder), ['notes.txt', 'trip/notes.txt', '横屏/wide.jpg', '竖屏/tall.jpg']);
  await closeDrawer();
  control('恢复原名').click();
  await until('undone', () => status() === '已恢复原名');
  eq('back on disk', await fsTree(folder), report.before);
});

await step('watch the folder: a file written into it joins the batch', async () => {
  await openTools();
  toolButton('盯着文件夹').click();
  const name = folder.split('/').pop();
  await until('watching', () => toolsMessage() === `正在盯着「${name}」。之后往这个文件夹里新拷进去的照片，会自动加进待命名列表——适合边拍边传，不用每次重新选文件夹。`);
  eq('status', status(), '监控中… 新增文件会自动加入列表');
  eq('button', text(toolButton('盯着文件夹')), '停止');
  report.watchShot = await snap('watching');
  await closeDrawer();
  await B.invoke('plugin:fs|write_text_file', { path: `${folder}/trip/arrived.txt`, data: '新到的', append: false });
  // Two polls three seconds apart must see it.
  await until('added', () => status() === '监控发现 1 个新文件，已加入列表', 20000);
  check('a new pending row', !!rowOf('arrived.txt'), tableRows().map(rowName));
  eq('rows', tableRows().length, 5);
  await openTools();
  toolButton('盯着文件夹').click();
  await until('stopped', () => toolsMessage() === '已停止盯这个文件夹');
  eq('status', status(), '已停止监控');
  eq('button', text(toolButton('盯着文件夹')), '开启');
});

await finish();
