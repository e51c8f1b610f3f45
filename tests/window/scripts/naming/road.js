// First start: open the folder, name it with the built-in engine, apply.
// Put after main/helpers.js. ARG: { dir, folder, files }.
const folder = ARG.folder;
const fsList = async (dir) => ((await B.invoke('plugin:fs|read_dir', { path: dir })) || []).map((e) => e.name).sort();
const statusLine = () => text($('[data-testid=status-line]')) || '';
const progressBar = () => $('[data-testid=naming-progress]');

// Everything the progress bar and the status line show during the run, in order.
const seen = { progress: [], status: [], progressShot: null };
const note = (list, value) => {
  if (value && list[list.length - 1] !== value) list.push(value);
};
const watcher = new MutationObserver(() => {
  note(seen.progress, text(progressBar()));
  note(seen.status, statusLine());
});

await step('open the folder', async () => {
  control('选择文件夹').click();
  await chooseFolders([folder], ARG.files.length);
  await until('rows', () => tableRows().length === ARG.files.length);
  eq('rows', tableRows().map(rowName).sort(), [...ARG.files].sort());
  report.loadStatus = statusLine();
});

await step('name with the built-in engine', async () => {
  watcher.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  control('智能命名').click();
  // The run's own last line: the face scan the batch starts by itself may
  // begin after a quick run and write its lines over it.
  const endLine = /^(生成完成|完成 |全部失败|同一场景)/;
  const runEnd = () => [...seen.status, statusLine()].reverse().find((t) => endLine.test(t));
  const ended = () => !progressBar() && runEnd();
  // The bar shows while rows are named; keep a picture of it once a row is done.
  await until('progress', () => /^[1-9]\d*\/\d+/.test(text(progressBar()) || '') || ended(), 120000);
  if (progressBar()) seen.progressShot = await snap('progress');
  // A run that never ends says where it stood, not only that it timed out.
  await until('the run ends', ended, 180000).catch((e) => {
    const rows = tableRows().map((r) => `${rowName(r)}: ${text(r.querySelector('.col-span-1:last-child'))}`);
    throw new Error(`${e.message}; the bar read ${JSON.stringify(text(progressBar()))}, the status line went ${JSON.stringify(seen.status)}, rows ${JSON.stringify(rows)}`);
  });
  watcher.disconnect();
  report.progress = seen.progress;
  report.statuses = seen.status;
  report.finalStatus = runEnd();
  report.rows = tableRows().map((r) => ({
    name: rowName(r),
    proposal: r.querySelector('.col-span-6 input').value,
    final: (/→ (.+)$/.exec(text(r.querySelector('.col-span-6 span.font-mono')) || '') || [])[1] || '',
    place: text(r.querySelector('.text-violet-500')) || '',
    badge: text(r.querySelector('.col-span-1:last-child')),
    ring: r.querySelector('[data-ring]')?.dataset.ring || '',
  }));
  report.offMachine = window.__offMachine || null;
  report.namedShot = await snap('named');
});

await step('apply', async () => {
  control('应用新名称').click();
  await until('applied', () => statusLine().startsWith('已应用'), 30000);
  report.applyStatus = statusLine();
  report.afterApply = await fsList(folder);
});

await finish();
