// With web storage full, a face marked "no face" in the panel is still kept:
// the correction goes to the page's IndexedDB and no failure is told.
const cards = () => $$('[data-testid=face-card]').filter((c) => !c.closest('[data-gone]'));
const statuses = [];
new MutationObserver(() => {
  const s = status();
  if (s && s !== statuses.at(-1)) statuses.push(s);
}).observe(document.body, { subtree: true, childList: true, characterData: true });

await step('web storage full, then the scan', async () => {
  report.filled = fillWebStorage();
  check('web storage refuses writes', webStorageRefuses(), report.filled);
  await openFolderAndScan();
  eq('the scan', status(), '识别完成：归成 3 个人 · 合影 1 张，给人起个名字，照片就都带上了');
});

await step('a face marked as no face', async () => {
  const toggle = await until('the group-only toggle', () => $$('button').find((b) => /^▼ 展开 只在合影里的 3 个人/.test(text(b))));
  await click(toggle);
  await until('three cards', () => cards().length === 3);
  const card = cards()[0];
  report.dismissed = card.dataset.cluster;
  await click(control('✕', card));
  await until('dismissed', () => statuses.includes('已删掉这个误检人脸，这张照片以后也不会再被认成有人'));
  await until('two cards left', () => cards().length === 2);
  const kept = await until('in the database', async () => {
    const list = await storedRecord('sorvio-corrections-v1', 'corrections', 'sv_face_dismissed');
    return Array.isArray(list) && list.length === 1 && list;
  });
  report.fingerprints = kept;
  check('web storage still refuses writes', webStorageRefuses());
  check('no failure was told', !statuses.some((s) => s.includes('没能保存')), statuses.join(' | '));
  await snap('dismissed');
});
await finish();
