// A folder holding a 35-byte GIF that claims a 23000 × 23000 screen and one
// photo, opened in the real window. The face scan starts by itself and must
// finish; the naming run fails the GIF's row with the size its bytes claim,
// and its detail panel says so in words. Put after main/helpers.js.
// ARG: { dir, folder, gif, said }.
const statusLine = () => text($('[data-testid=status-line]')) || '';
const rowOf = (name) => tableRows().find((r) => rowName(r) === name);

await step('open the folder', async () => {
  const log = statusLog();
  control('选择文件夹').click();
  report.loadStatus = (await chooseFolders([ARG.folder], 2)).line;
  await until('rows', () => tableRows().length === 2);
  // Nobody clicks anything: the scan the batch starts by itself runs to its end.
  report.scanEnd = await log.until('the face scan ends', (t) => /识别完成|没识别到人脸|人脸识别失败|人脸模型加载失败/.test(t), 180000);
  report.scanStatuses = log.seen;
});

await step('name the folder', async () => {
  control('智能命名').click();
  await until('the run ends', () => /^(生成完成|完成 |全部失败)/.test(statusLine()) && !$('[data-testid=naming-progress]'), 180000);
  report.finalStatus = statusLine();
  report.rows = tableRows().map((r) => ({ name: rowName(r), proposal: r.querySelector('.col-span-6 input')?.value ?? '', error: r.querySelector('.text-rose-500')?.title ?? '' }));
});

await step('the detail panel of the GIF', async () => {
  await realClick(rowOf(ARG.gif));
  await until('the panel says why', () => $('[data-testid=detail-preview-error]'), 30000);
  report.detailWords = text($('[data-testid=detail-preview-error]'));
  report.detailImage = !!$('[data-testid=detail-preview]');
  report.detailShot = await snap('detail');
});

await finish();
