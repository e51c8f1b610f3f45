// The library of web storage is carried over; cleared, the empty dialog still
// imports a backup of 300 people; ticks of a deleted person stop counting.
await step('scan and the carried library', async () => {
  // What an earlier version left: the library in web storage. The people
  // store is first opened by the scan.
  localStorage.setItem('sv_people_v1', JSON.stringify(ARG.legacy));
  await openFolderAndScan();
  const dlg = await openLibrary(ARG.legacy.length);
  eq('carried over', rows().map(personName), ARG.legacy.map((p) => p.name));
  eq('web storage no longer holds it', localStorage.getItem('sv_people_v1'), null);
  const clear = control('清空人物库', dlg);
  clear.focus();
  clear.click();
  (await until('armed', () => control('再点一次，确认清空', dlg))).click();
  await until('empty', () => text(dlg).includes('还没认识任何人'));
  await snap('emptied');
});

await step('the empty library imports a backup', async () => {
  const dlg = dialog();
  const button = control('导入', dlg);
  check('offered', !!button);
  eq('its tooltip', button?.title, '从 JSON 备份恢复人物库，同名的人自动合并特征');
  button.click();
  await answerDialog([ARG.backup]);
  await until('imported', () => status().startsWith('导入'), 60000);
  eq('status', status(), `导入完成：新增 ${ARG.names.length} 人`);
  await until('listed', () => rows().length === ARG.names.length);
  check('title', text(dlg).startsWith(`人物库 · ${ARG.names.length} 人`), text(dlg).slice(0, 20));
  eq('web storage stays free of it', localStorage.getItem('sv_people_v1'), null);
  await snap('imported');
});

await step('a ticked person deleted stops counting', async () => {
  const dlg = dialog();
  const [first, second] = rows();
  first.querySelector('input[type=checkbox]').click();
  second.querySelector('input[type=checkbox]').click();
  await until('two ticked', () => control('合并选中（2）', dlg));
  control('删除', second).click();
  const merge = await until('one ticked', () => control('合并选中（1）', dlg));
  check('and merging waits for two again', merge.disabled);
  eq('gone', rows().length, ARG.names.length - 1);
  // Saving runs after the click; the window is closed only once it is done.
  await until('saved', async () => (await storedPeople()).length === ARG.names.length - 1);
});
report.status = status();
await finish();
