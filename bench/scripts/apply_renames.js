// Applying 1,000 renames through the window's apply on the real fs service,
// crash record kept. Argument {dir, runs}: run N renames dir/runN/DSC_0000.jpg …
const T = window.__sorvioTest;
const B = await T.load('batch');
const { dir, runs } = JSON.parse(HARNESS_ARG);
const times = [];
for (let run = 0; run < runs; run++) {
  const d = `${dir}/run${run}`;
  const items = [];
  for (let i = 0; i < 1000; i++) {
    const name = `DSC_${String(i).padStart(4, '0')}.jpg`;
    items.push({ path: `${d}/${name}`, name, ext: 'jpg', suggested: `海边日落${i % 10 === 0 ? 0 : i}`, summary: '', gps: '', status: 'done' });
  }
  const names = B.finalNames(items, { presetId: 'general', fields: ['subject'], separator: '_', dateFormat: 'YYYY-MM-DD' });
  let status = '';
  const t0 = performance.now();
  await B.handleApply({ items, finalNames: names, renameHistory: [], writeXmp: false, renameStats: 0, isPreviewMode: false,
    applyingRef: { current: false }, setApplying() {}, setApplyingPath() {}, setItems() {}, setRenameHistory() {},
    setRenameStats() {}, setStatusText: (t) => (status = t), migrateFaceCache() {}, saveStats() {} });
  times.push(performance.now() - t0);
  T.check(`run ${run} applied`, status.startsWith('已应用 1000 个新名称'), status);
  const left = (await B.walkFolder(d)).filter((s) => s.name.startsWith('DSC_')).length;
  T.eq(`run ${run} renamed on disk`, left, 0);
}
T.note('times', times);
await T.done();
