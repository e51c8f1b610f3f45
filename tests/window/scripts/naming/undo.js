// Second start of the application: the folder comes back from the recent
// folders, and the history from the first start lets "恢复原名" bring every
// name back. Put after main/helpers.js. ARG: { dir, folder, files }.
const statusLine = () => text($('[data-testid=status-line]')) || '';

await step('reopen the folder from the recent folders', async () => {
  report.emptyStart = tableRows().length === 0 && !!control('选择文件夹');
  const recent = await until('recent folder', () => $$('button').find((b) => b.title === ARG.folder));
  eq('recent folder label', text(recent), ARG.folder.split('/').pop());
  recent.click();
  await until('rows', () => tableRows().length === ARG.files.length);
  report.reopened = tableRows().map(rowName).sort();
});

await step('undo after a restart', async () => {
  // Enabled once the page has read the rename history.
  const undo = await until('undo enabled', () => (control('恢复原名') && !control('恢复原名').disabled ? control('恢复原名') : null));
  undo.click();
  await until('undone', () => statusLine() === '已恢复原名', 30000);
  report.undoStatus = statusLine();
  report.undone = tableRows().map(rowName).sort();
  report.undoneShot = await snap('undone');
});

await finish();
