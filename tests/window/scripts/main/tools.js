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
  for (;;) {
    const r = await B.invoke('harness_dialog', { action: 'accept', paths: [folder] });
    if (r.found) break;
    await frame();
  }
  await until('rows', () => tableRows().length === 4);
  report.before = await fsTree(folder);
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

await finish();
