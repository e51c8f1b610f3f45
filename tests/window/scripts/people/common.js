// Shared by the people-library scripts (after main/helpers.js): open the
// folder, wait for its face scan, open the people library dialog.
const status = () => text($('[data-testid=status-line]')) || '';
const dialog = () => $('[data-testid=people-dialog]');
const rows = () => $$('[data-person]', dialog() || document);
const rowName = (r) => r.querySelector('input:not([type=checkbox])').value;

async function answerDialog(paths) {
  for (;;) {
    const r = await B.invoke('harness_dialog', { action: 'accept', paths });
    if (r.found) return;
    await frame();
  }
}

async function openFolderAndScan() {
  control('选择文件夹').click();
  await answerDialog([ARG.folder]);
  await until('scan done', () => status().startsWith('识别完成：'), 180000);
}

async function openLibrary(count) {
  const link = await until('the library link', () => control(`人物库 ${count} 人 · 管理`), 30000);
  link.click();
  return until('dialog', () => dialog());
}
