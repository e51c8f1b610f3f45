// A JPEG decoy (bytes claiming 16 × 16 to a hand reading, 23000 × 23000 to
// libjpeg) met with no click: first a folder of two photos, then a folder of
// the decoy named holiday.tif and one photo, each chosen and face-scanned by
// itself; then the folder named and the decoy's detail opened; then a people
// backup whose one cover is the decoy, imported. Around each part the page
// waits for the test to note the web process's memory: it leaves ".at-K" and
// waits for ".go-K", then leaves ".end-K" and waits for ".ack-K".
// Put after main/helpers.js and people/common.js.
// ARG: { dir, photos, folder, decoy, said, backup, names }.
const mark = (name) => B.invoke('plugin:fs|write_text_file', { path: `${ARG.dir}/${name}`, data: '', append: false });
const marked = (name) => until(name, () => B.invoke('plugin:fs|exists', { path: `${ARG.dir}/${name}` }), 120000);
const rowOf = (name) => tableRows().find((r) => rowName(r) === name);
const scanEnded = (t) => /^(识别完成|没识别到人脸|人脸识别失败|人脸模型加载失败)/.test(t);

/** One measured part: the test notes the memory before and after it. */
async function measured(k, name, fn) {
  await mark(`.at-${k}`);
  await marked(`.go-${k}`);
  try {
    await step(name, fn);
  } finally {
    await mark(`.end-${k}`);
    await marked(`.ack-${k}`);
  }
}

/** Chooses a folder and waits, with no click, for the face scan it starts by itself. */
async function chooseAndScan(folder) {
  const log = statusLog();
  // The empty window's button, or the toolbar's once a batch is open (which it replaces).
  (control('选择文件夹') || control('打开文件夹')).click();
  const read = await chooseFolders([folder], 2);
  const end = await log.until('the face scan ends', (t, i) => i > 0 && scanEnded(t), 180000);
  return { read: read.line, end, seen: log.seen };
}

await measured(0, 'a folder of two photos', async () => {
  const r = await chooseAndScan(ARG.photos);
  report.photosScan = r.end;
});

await measured(1, 'a folder of the decoy and a photo', async () => {
  const r = await chooseAndScan(ARG.folder);
  report.decoyScan = r.end;
  report.decoyScanStatuses = r.seen;
  await until('two rows', () => tableRows().length === 2 && !!rowOf(ARG.decoy));
  control('智能命名').click();
  await until('the run ends', () => /^(生成完成|完成 |全部失败)/.test(status()) && !$('[data-testid=naming-progress]'), 180000);
  report.rows = tableRows().map((r) => ({ name: rowName(r), proposal: r.querySelector('.col-span-6 input')?.value ?? '', error: r.querySelector('.text-rose-500')?.title ?? '' }));
  await realClick(rowOf(ARG.decoy));
  await until('the panel says why', () => $('[data-testid=detail-preview-error]'), 60000);
  report.detailWords = text($('[data-testid=detail-preview-error]'));
  report.detailImage = !!$('[data-testid=detail-preview]');
});

await measured(2, 'a backup whose cover is the decoy', async () => {
  await click(control('人物库'));
  const dlg = await until('dialog', () => dialog());
  const before = rows().length;
  await click(control('导入', dlg));
  await answerDialog([ARG.backup]);
  await until('imported', () => status().startsWith('导入'), 60000);
  report.importStatus = status();
  await until('listed', () => rows().length === before + ARG.names.length);
  report.covers = Object.fromEntries(rows().map((r) => [personName(r), !!r.querySelector('img')]));
  const stored = await until('saved', async () => {
    const list = await storedPeople();
    return list.length === before + ARG.names.length && list;
  });
  report.stored = stored.map((p) => ({ name: p.name, cover: !!p.cover, coverMade: p.coverMade === true }));
});

await finish();
