// Shared by the people-library scripts (after main/helpers.js): open the
// folder, wait for its face scan, open the people library dialog.
const status = () => text($('[data-testid=status-line]')) || '';
const dialog = () => $('[data-testid=people-dialog]');
const rows = () => $$('[data-person]', dialog() || document);
const personName = (r) => r.querySelector('input:not([type=checkbox])').value;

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
  const link = await until('the library link', () => control(`人物库 ${count} 人 · 管理`), 30000).catch((e) => {
    throw new Error(`${e.message}; status ${status()}; links ${$$('button').map(text).filter((t) => t.startsWith('人物库')).join(' | ')}`);
  });
  link.click();
  return until('dialog', () => dialog());
}

/** The library as stored in the page's IndexedDB. */
function storedPeople() {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open('sorvio-people-v1');
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const req = open.result.transaction('people').objectStore('people').get('library');
      req.onsuccess = () => {
        open.result.close();
        resolve(req.result || []);
      };
      req.onerror = () => reject(req.error);
    };
  });
}
