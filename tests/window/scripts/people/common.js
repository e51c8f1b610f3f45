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
  await chooseFolders([ARG.folder], 1);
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
const storedPeople = async () => (await storedRecord('sorvio-people-v1', 'people', 'library')) || [];

const center = (el) => {
  const r = el.getBoundingClientRect();
  return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
};
/** A real click on an element, through the X server as the mouse gives it; waits until the page has it. */
async function click(el) {
  el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  await frame();
  const p = center(el);
  let seen = 0;
  const count = (e) => e.isTrusted && seen++;
  document.addEventListener('click', count, true);
  try {
    await B.invoke('harness_click', { x: p.x, y: p.y, count: 1 });
    await until('the click', () => seen >= 1, 10000);
  } finally {
    document.removeEventListener('click', count, true);
  }
  await frame();
}


/** Fills web storage until it refuses a write; the number of characters it took. */
function fillWebStorage() {
  let chars = 0;
  for (let size = 1 << 20; size >= 16; size >>= 1) {
    for (let i = 0; ; i++) {
      try {
        localStorage.setItem(`filler_${size}_${i}`, 'x'.repeat(size));
        chars += size;
      } catch {
        break;
      }
    }
  }
  return chars;
}
function webStorageRefuses() {
  try {
    localStorage.setItem('probe', 'x'.repeat(64));
    localStorage.removeItem('probe');
    return false;
  } catch {
    return true;
  }
}
