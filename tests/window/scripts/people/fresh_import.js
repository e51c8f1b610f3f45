// A fresh install, no folder: the header's 「人物库」 opens the library, whose
// 「导入」 restores a backup through the real file chooser.
await step('the library from the header, before any folder', async () => {
  check('the empty state is shown', !!$('[data-testid=empty-state]'));
  const entry = control('人物库');
  check('the header offers the library', !!entry && !!entry.closest('header'));
  await click(entry);
  const dlg = await until('dialog', () => dialog());
  check('empty', text(dlg).includes('还没认识任何人 · 先点「识别人脸」并给人物起个名字'), text(dlg));
  eq('title', text($('h2', dlg)), '人物库 · 0 人');
  await snap('fresh-empty');
});

await step('import a backup', async () => {
  const dlg = dialog();
  await click(control('导入', dlg));
  await answerDialog([ARG.backup]);
  await until('imported', () => status().startsWith('导入'), 60000);
  eq('status', status(), `导入完成：新增 ${ARG.names.length} 人`);
  await until('listed', () => rows().length === ARG.names.length);
  eq('names in order', rows().map(personName), ARG.names);
  eq('title', text($('h2', dlg)), `人物库 · ${ARG.names.length} 人`);
  check('still no folder', !$('[data-testid=work-area]'));
  await until('saved', async () => (await storedPeople()).length === ARG.names.length);
  await snap('fresh-imported');
});
report.status = status();
await finish();
