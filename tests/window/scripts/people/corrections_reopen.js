// After a restart (web storage still full): the face marked as no face stays out.
const cards = () => $$('[data-testid=face-card]').filter((c) => !c.closest('[data-gone]'));
await step('the mark after a restart', async () => {
  check('web storage still refuses writes', webStorageRefuses());
  await openFolderAndScan();
  // Read once the window has opened its database.
  eq('kept in the database', await storedRecord('sorvio-corrections-v1', 'corrections', 'sv_face_dismissed'), ARG.fingerprints);
  check('the scan', /^识别完成：归成 2 个人 · 合影 1 张/.test(status()), status());
  const toggle = await until('the group-only toggle', () => $$('button').find((b) => /^▼ 展开 只在合影里的 \d+ 个人/.test(text(b))));
  eq('two people left', text(toggle).match(/只在合影里的 (\d+) 个人/)[1], '2');
  await click(toggle);
  await until('two cards', () => cards().length === 2);
  await snap('reopened-corrections');
});
await finish();
