// Applying 1,000 renames through the real window and fs service, crash
// record kept: five runs, median printed in the report's notes (bar 1.5 s).
// Run: bench/apply-renames.sh build
const T = window.__sorvioTest;
const B = await T.load('batch');
const F = await T.load('shell/fs');
const dir = HARNESS_ARG;
const times = [];
for (let run = 0; run < 5; run++) {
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
  T.note(`run${run}`, status.split(' · ')[0]);
}
times.sort((a, b) => a - b);
T.note('median_ms', Math.round(times[2]));
T.check('ran', true);
await T.done();
