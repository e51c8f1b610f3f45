// "应用新名称" clicked again and again with the real mouse, on a batch whose
// first name is taken by a file outside it, with the folder watched and
// sidecars on; then the page's web process is killed (by the test, once this
// script leaves a marker) and the page that comes back shows the batch, whose
// renames one click on 「恢复原名」 takes back. Run on each page load.
const folder = ARG.fixtures;
const status = () => text($('[data-testid=status-line]')) || '';
const rowOf = (name) => tableRows().find((r) => rowName(r) === name);
const listing = async () => ((await B.invoke('plugin:fs|read_dir', { path: folder })) || []).map((e) => e.name).sort();
// Every status line shown, in order.
const statuses = [];
new MutationObserver(() => {
  const s = status();
  if (s && s !== statuses.at(-1)) statuses.push(s);
}).observe(document.body, { subtree: true, childList: true, characterData: true });

const applyButton = () => $$('button').find((b) => /^(应用新名称|正在改名…)$/.test(text(b)));
/** Clicks 应用新名称 and returns the apply's message once the button is back. */
async function applyOnce(what) {
  const from = statuses.length;
  const said = () => statuses.slice(from).find((t) => t.startsWith('已应用'));
  await realClick(applyButton());
  await until(what, () => said() && text(applyButton()) === '应用新名称', 60000);
  return said();
}

if (await firstPageLoad()) {
  const answers = { 'a.jpg': '海边日落', 'b.txt': '会议纪要', 'c.png': '山间小路' };
  standInOllama((prompt) => {
    const file = promptFileName(prompt);
    return `文件名：${answers[file] ?? ''}\n内容描述：${answers[file] ?? ''}的画面。`;
  });

  await step('open and name the folder', async () => {
    await realClick(control('选择文件夹'));
    await chooseFolders([folder], 3);
    await until('rows', () => tableRows().length === 3);
    report.before = await listing();
    // The face scan that loading starts writes the status line too: let it end first.
    await until('face scan done', () => control('识别人脸') && !/^(已读取|正在加载人脸模型|正在识别第)/.test(status()), 60000);
    await realClick(control('智能命名'));
    await until('named', () => tableRows().every((r) => r.querySelector('[data-ring=ok]')), 60000);
  });

  await step('another program saves a file under the name a.jpg is to get', async () => {
    // The final names as the table shows them (the template puts the date in front).
    const finalOf = (name) => /→ (.+)$/.exec(text(rowOf(name).querySelector('.col-span-6 span.font-mono')) || '')?.[1];
    report.finals = Object.fromEntries(['a.jpg', 'b.txt', 'c.png'].map((n) => [n, finalOf(n)]));
    check('a.jpg is to be named 海边日落', /海边日落\.jpg$/.test(report.finals['a.jpg']), report.finals['a.jpg']);
    await B.invoke('plugin:fs|write_text_file', { path: `${folder}/${report.finals['a.jpg']}`, data: '别人的文件', append: false });
  });

  await step('watch the folder', async () => {
    control('高级设置').click();
    await until('drawer', () => $('[data-settings-drawer]'));
    $('[data-tab=ability]').click();
    const row = await until('watch row', () => $$('[data-settings-drawer] .divide-y > div').find((r) => text(r).startsWith('盯着文件夹')));
    row.querySelector('button').click();
    await until('watching', () => status() === '监控中… 新增文件会自动加入列表');
    $('[data-settings-drawer] button[title=关闭]').click();
    await until('drawer closed', () => !$('[data-settings-drawer]'));
  });

  await step('a name taken outside the batch: the file takes "-01"', async () => {
    report.firstApply = await applyOnce('first apply');
    report.placed = await listing();
    report.paths = tableRows().map((r) => text(r));
    const f = report.finals;
    report.suffixed = f['a.jpg'].replace(/\.jpg$/, '-01.jpg');
    eq('on disk', report.placed, [f['b.txt'], `${f['b.txt']}.xmp`, f['c.png'], `${f['c.png']}.xmp`, report.suffixed, `${report.suffixed}.xmp`, f['a.jpg']].sort());
  });

  await step('applying again moves nothing', async () => {
    report.againApplies = [];
    for (const round of [2, 3]) {
      report.againApplies.push(await applyOnce(`apply ${round}`));
      eq(`round ${round}: on disk`, await listing(), report.placed);
      eq(`round ${round}: rows`, tableRows().map((r) => text(r)), report.paths);
    }
    eq('the other program\'s file', await B.invoke('plugin:fs|read_text_file', { path: `${folder}/${report.finals['a.jpg']}` }), '别人的文件');
  });

  await step('the watcher reports only a file that joins the batch', async () => {
    await B.invoke('plugin:fs|write_text_file', { path: `${folder}/新到的.txt`, data: '新到的', append: false });
    // Polls run in order: by the time this file is reported, every renamed file has been seen twice.
    await until('added', () => status() === '监控发现 1 个新文件，已加入列表', 20000).catch((e) => {
      throw new Error(`${e.message}; the status line showed ${JSON.stringify(statuses)}`);
    });
    eq('watcher messages', statuses.filter((t) => t.startsWith('监控发现')), ['监控发现 1 个新文件，已加入列表']);
    eq('rows', tableRows().length, 4);
    report.statuses = statuses.slice();
  });

  // The test kills this page's web process now.
  await awaitKill();
}

await takeFirstPageChecks();

await step('the page is back with the batch', async () => {
  await until('status', () => status().startsWith('页面意外中断'), 60000);
  await until('rows', () => tableRows().length === 5, 60000);
  report.recovered = status();
  check('no empty window', !$('[data-testid=empty-state]'));
  check('the renamed file at its name now', !!rowOf(report.suffixed), tableRows().map(rowName));
  check('undo offered', !!control('恢复原名') && !control('恢复原名').disabled);
  await snap('recovered');
});

await step('one click takes the renames back', async () => {
  await realClick(control('恢复原名'));
  await until('undone', () => status() === '已恢复原名', 60000);
  const f = report.finals;
  eq('names back', (await listing()).filter((n) => !n.endsWith('.xmp')), ['a.jpg', 'b.txt', 'c.png', '新到的.txt', f['a.jpg']].sort());
  // The sidecars stay beside the names they were written for.
  eq('sidecars', (await listing()).filter((n) => n.endsWith('.xmp')), [f['b.txt'], f['c.png'], report.suffixed].map((n) => `${n}.xmp`).sort());
  eq('rows', tableRows().map(rowName).sort(), ['a.jpg', 'b.txt', 'c.png', '新到的.txt', f['a.jpg']].sort());
});

await finish();
