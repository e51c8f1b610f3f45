// An apply of many files whose web process is killed midway (the test kills
// it from outside once some files are renamed). Run on each page load: the
// first names the folder (a stand-in Ollama answers in the page) and applies;
// the page loaded again after the kill checks what it tells the user and that
// the folder is open again, takes the renames back and reports.
const folder = ARG.fixtures;
const marker = `${ARG.dir}/first-page`;
const status = () => text($('[data-testid=status-line]')) || '';

if (!(await B.invoke('plugin:fs|exists', { path: marker }))) {
  await B.invoke('plugin:fs|write_text_file', { path: marker, data: 'applying', append: false });
  standInOllama((prompt) => {
    const n = /doc_(\d+)/.exec(prompt)?.[1] ?? '0';
    return `文件名：会议纪要第${n}份\n内容描述：会议纪要。`;
  });
  control('选择文件夹').click();
  await chooseFolders([folder], 300);
  control('智能命名').click();
  await until('named', () => status().startsWith('生成完成'), 600000);
  control('应用新名称').click();
  // The test kills this page's web process while the apply runs.
  await new Promise(() => {});
}

await step('the page is back with the folder open and says what happened', async () => {
  await until('status', () => status().startsWith('页面意外中断'), 60000);
  report.status = status();
  check('no empty window', !$('[data-testid=empty-state]'));
  eq('rows of the folder as it is now', text($('[data-testid=table-desc]')), '共 300 个文件 · 已生成 0 个 · 新名字可以直接改');
  check('the address no longer carries the flag', !location.search.includes('recovered'), location.search);
  check('undo offered', !!control('恢复原名') && !control('恢复原名').disabled);
  await snap('recovered');
});

await step('the interrupted renames are taken back with one click', async () => {
  await realClick(control('恢复原名'));
  await until('undone', () => status() === '已恢复原名', 120000);
  report.left = ((await B.invoke('plugin:fs|read_dir', { path: folder })) || []).map((e) => e.name).sort();
});

await finish();
