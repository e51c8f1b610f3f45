// The faces panel under a real mouse and keyboard (input through the X
// server): the cards stay where they are while the user works, no button that
// moves files comes under the pointer, removing a face keeps what the person
// learned elsewhere, a re-scan hides the panel, undo during a scan does not
// end in a false result, and every text can be read whole.
const folder = ARG.fixtures;
const SIZE = `${innerWidth}x${innerHeight}`;
const status = () => text($('[data-testid=status-line]')) || '';
const panel = () => $('[data-testid=faces-panel]');
const cards = () => $$('[data-testid=face-card]').filter((c) => !c.closest('[data-gone]'));
const nameOf = (card) => text(card.querySelector('p'));
const cardNamed = (name) => cards().find((c) => nameOf(c) === name);
const fsList = async (dir) => ((await B.invoke('plugin:fs|read_dir', { path: dir })) || []).map((e) => e.name).sort();
const center = (el) => {
  const r = el.getBoundingClientRect();
  return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
};
/**
 * A real click at a point of the page, as the mouse gives it. A window wider
 * than the test's screen cannot be clicked beyond the screen's edge: there
 * the element at that point gets the click.
 */
async function clickAt(p, count = 1) {
  if (p.x < screen.width && p.y < screen.height) {
    // Wait until the page has had the clicks (they travel through the X server).
    let seen = 0;
    const count_ = (e) => e.isTrusted && seen++;
    document.addEventListener('click', count_, true);
    try {
      await B.invoke('harness_click', { x: p.x, y: p.y, count });
      await until('the click', () => seen >= count, 10000);
    } finally {
      document.removeEventListener('click', count_, true);
    }
  } else {
    const el = document.elementFromPoint(p.x, p.y);
    for (let i = 0; i < count; i++) {
      if (el instanceof HTMLInputElement) el.focus();
      el?.click();
    }
  }
  await frame();
  await frame();
}
/** Clicks an element as a user would: scrolled into sight first. */
async function click(el) {
  el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  await frame();
  await clickAt(center(el));
}
const scanButton = () => $$('button').find((b) => /^(识别人脸|识别中 \d+\/\d+)$/.test(text(b)));
const scanning = () => /^识别中/.test(text(scanButton()));
// Every status line shown, in order.
const statuses = [];
new MutationObserver(() => {
  const s = status();
  if (s && s !== statuses.at(-1)) statuses.push(s);
}).observe(document.body, { subtree: true, childList: true, characterData: true });

/** Texts of `root` that cannot be read whole: cut by an ancestor that hides overflow, or by the window. */
function cutTexts(root) {
  const cut = [];
  for (const el of [root, ...root.querySelectorAll('*')]) {
    if (el.closest('[data-gone]')) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim());
    if (!own.length) continue;
    const range = document.createRange();
    range.selectNodeContents(el);
    const r = range.getBoundingClientRect();
    if (!r.width) continue;
    const style = getComputedStyle(el);
    if (style.textOverflow === 'ellipsis' && el.scrollWidth > el.clientWidth + 1) cut.push(`${text(el)} (ellipsis)`);
    for (let a = el; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      // A scrolling box can be scrolled to; a hiding one cuts.
      if (!/hidden|clip/.test(s.overflowX + s.overflowY)) continue;
      const b = a.getBoundingClientRect();
      if (r.left < b.left - 1 || r.right > b.right + 1 || r.top < b.top - 1 || r.bottom > b.bottom + 1) cut.push(`${text(el)} (cut by its box)`);
    }
    const inScroller = el.closest('.overflow-x-auto, .overflow-y-auto');
    if (!inScroller && (r.right > innerWidth + 1 || r.bottom > innerHeight + 1)) cut.push(`${text(el)} (outside the window)`);
  }
  // A score stays on the line of its label.
  for (const el of root.querySelectorAll('*')) {
    for (const n of el.childNodes) {
      const at = n.nodeType === 3 ? n.textContent.indexOf('已认识（') : -1;
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(n, at);
      range.setEnd(n, n.textContent.indexOf('）', at) + 1);
      const tops = new Set([...range.getClientRects()].map((q) => Math.round(q.top)));
      if (tops.size > 1) cut.push(`${n.textContent.trim()} (broken over lines)`);
    }
  }
  return [...new Set(cut)];
}
const checkWhole = (what, root) => eq(`${what}: every text whole`, root ? cutTexts(root) : ['missing'], []);

/** Empties the face-result cache, so that the next scan has to look at every photo. */
function clearFaceCache() {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open('sorvio-facecache-v1');
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const tx = open.result.transaction('faces', 'readwrite');
      tx.objectStore('faces').clear();
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
    };
  });
}

await step('open the folder: the scan starts by itself', async () => {
  control('选择文件夹').click();
  await chooseFolders([folder], 12);
  await until('rows', () => tableRows().length === 12);
  report.before = await fsList(folder);
  await until('scan done', () => status().startsWith('识别完成：'), 180000);
  eq('two people with five photos each, first', cards().slice(0, 2).map((c) => text(c.querySelectorAll('p')[1])), ['单人照 4 张 · 合影 1 张', '单人照 4 张 · 合影 1 张']);
});

await step('a new scan hides the panel until it ends', async () => {
  check('the panel is there', !!panel());
  let seenDuring = 0;
  let framesScanning = 0;
  await click(scanButton());
  await until('the re-scan ends', async () => {
    if (scanning()) {
      framesScanning++;
      if (panel() || control('移到「合影」文件夹')) seenDuring++;
    }
    await frame();
    return !scanning() && status().startsWith('识别完成：');
  }, 120000);
  check('the scan was seen running', framesScanning > 0);
  eq('no panel and no move button while it ran', seenDuring, 0);
  check('the panel is back', !!panel());
});

await step('naming with Enter, then a click where the next card\'s field was', async () => {
  const [first, second] = cards();
  const field = second.querySelector('input[placeholder="名字"]');
  const aim = center(field);
  const input = first.querySelector('input[placeholder="名字"]');
  await click(input);
  await until('the field has the focus', () => document.activeElement === input);
  typeInto(input, '小贝');
  await B.invoke('harness_key', { key: 'Return' });
  await until('named', () => status() === '已把 5 张照片标成「小贝」，下次再遇到她就自动认出来了');
  await clickAt(aim);
  await frame();
  check('the click reached the next card\'s field', document.activeElement === field, document.activeElement?.outerHTML?.slice(0, 120));
  eq('the status line did not change', status(), '已把 5 张照片标成「小贝」，下次再遇到她就自动认出来了');
  eq('no file moved', await fsList(folder), report.before);
  eq('the cards kept their places', cards().slice(0, 2).map((c) => c.dataset.cluster), [first.dataset.cluster, second.dataset.cluster]);
  // The name field went; the move button comes below where it was, not in its place.
  const move = control('移到「小贝」文件夹（4 张）');
  check('the move button is there', !!move);
  check('the move button is not where the field was', move && move.getBoundingClientRect().top >= input.getBoundingClientRect().bottom);
});

await step('a backup teaches 小贝 from elsewhere', async () => {
  // The test left a backup with two faces of hers learned on another computer.
  const backup = `${ARG.dir}/backup.json`;
  await click(await until('library link', () => control('人物库 1 人 · 管理')));
  const dlg = await until('dialog', () => $('[data-testid=people-dialog]'));
  await click(control('导入', dlg));
  for (;;) {
    const r = await B.invoke('harness_dialog', { action: 'accept', paths: [backup] });
    if (r.found) break;
    await frame();
  }
  await until('imported', () => status() === '导入完成：新增 0 人，同名合并 1 人');
  check('she has 7 faces now', text(dlg).includes('记过 7 次'), text(dlg));
  await click(control('×', dlg));
  await until('closed', () => !$('[data-testid=people-dialog]'));
});

await step('removing one face keeps what she learned elsewhere, and her cover moves on', async () => {
  const card = cardNamed('小贝');
  const cover = card.querySelector('img')?.src;
  await click(control('看人脸', card));
  const review = await until('review', () => $('[data-testid=face-review]'));
  const tile = $$('[data-face]', review).find((t) => t.querySelector('img')?.src === cover);
  check('a tile shows the cover', !!tile);
  await snap(`face-review-${SIZE}`);
  checkWhole('the review', review);
  await click(tile.querySelector('[data-tick]'));
  await until('ticked', () => text(review).includes('已选 1 / 5 张'));
  await click(control('转移给…', review));
  const picker = await until('picker', () => $('[data-testid=transfer-picker]'));
  await snap(`transfer-picker-${SIZE}`);
  checkWhole('the transfer picker', picker);
  await click(control('×', picker));
  await until('picker closed', () => !$('[data-testid=transfer-picker]'));
  await click(control('移出所选', review));
  await until('removed', () => status() === '已从「小贝」移出 1 张脸，人物库特征已同步更新');
  const now = cardNamed('小贝').querySelector('img')?.src;
  check('the card shows another face', !!now && now !== cover);
  await click(control('人物库 1 人 · 管理'));
  const dlg = await until('dialog', () => $('[data-testid=people-dialog]'));
  check('she keeps 6 faces: only the removed one went', text(dlg).includes('记过 6 次'), text(dlg));
  await snap(`people-dialog-${SIZE}`);
  checkWhole('the people dialog', dlg);
  await click(control('×', dlg));
  await until('closed', () => !$('[data-testid=people-dialog]'));
});

await step('naming with 好 and merging: a second click on the same spot moves nothing', async () => {
  // A rescan shows a guess for the second person and a suggestion to merge.
  const second = cards().find((c) => nameOf(c) === '未命名' && text(c).includes('单人照 4 张'));
  const field = second.querySelector('input[placeholder="名字"]');
  await click(field);
  typeInto(field, '小慈');
  await click(control('好', second));
  await until('named', () => status().startsWith('已把 5 张照片标成「小慈」'));
  await clickAt(center(control('好', second) || field));
  eq('no file moved', await fsList(folder), report.before);
  const strip = $$('[data-testid=merge-suggestion]').find((s) => !s.closest('[data-gone]'));
  if (strip) {
    const at = center(control('是同一个人 · 合并', strip));
    await clickAt(at);
    await until('merged', () => status().startsWith('已合并为同一个人'));
    const merged = status();
    await clickAt(at);
    eq('the second click did nothing', status(), merged);
    eq('no file moved', await fsList(folder), report.before);
  }
});

await step('a re-scan with scores and a guess: every text of the panel whole', async () => {
  await click(scanButton());
  await until('re-scanned', () => !scanning() && status().startsWith('识别完成：'), 120000);
  const toggle = $$('button').find((b) => /^▼ 展开 只在合影里的 \d+ 个人/.test(text(b)));
  if (toggle) await click(toggle);
  await until('the guesses', () => cards().some((c) => /疑似「.+」· \d+%/.test(text(c))), 5000).catch(() => {});
  // The group photos' faces are near enough to the two named people for guesses.
  check('a guess on a card', cards().some((c) => /疑似「.+」· \d+%/.test(text(c))), cards().map(text).join(' | '));
  check('a score on a card', cards().some((c) => /已认识（\d\.\d\d）/.test(text(c))), cards().map(text).join(' | '));
  await snap(`faces-panel-${SIZE}`);
  checkWhole('the panel', panel());
});

await step('dismissing a card moves no other card', async () => {
  // "✕" on a card: the next click on that spot hits no card that moved in.
  const dismissable = cards().at(-1);
  dismissable.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  await frame();
  const x = center(control('✕', dismissable));
  const placesBefore = cards().filter((c) => c !== dismissable).map((c) => Math.round(c.getBoundingClientRect().left));
  await clickAt(x);
  await until('dismissed', () => status() === '已删掉这个误检人脸，这张照片以后也不会再被认成有人');
  eq('the other cards stay where they were', cards().map((c) => Math.round(c.getBoundingClientRect().left)), placesBefore);
});

await step('a face and its photo, whole', async () => {
  await click(cardNamed('小贝').querySelector('button[title="点我放大看（脸 + 整张照片）"]'));
  const pop = await until('preview', () => $('[data-testid=face-preview]'));
  await until('photo loaded', () => pop.querySelectorAll('img').length === 2 && [...pop.querySelectorAll('img')].every((i) => i.complete && i.naturalWidth > 0));
  await snap(`face-preview-${SIZE}`);
  checkWhole('the preview', pop);
  await click(control('关闭', pop));
  await until('closed', () => !$('[data-testid=face-preview]'));
});

await step('undo during a scan stops the scan without a result', async () => {
  await click($$('button').find((b) => /^移到「小贝」文件夹（\d+ 张）$/.test(text(b))));
  await until('moved', () => /^已把 \d+ 张照片移到「小贝」文件夹$/.test(status()));
  await clearFaceCache();
  // The scan's look at its first photo waits until undo is done: a machine of any speed
  // (photos from the face cache take a millisecond) meets the undo in the middle of the scan.
  await B.invoke('harness_hold', { command: 'plugin:fs|stat', under: `${folder}/` });
  await click(scanButton());
  const atFirstPhoto = () => status() === '正在识别第 1/11 张…' && text(scanButton()) === '识别中 0/11';
  await until('the scan holds at its first photo', async () => (await B.invoke('harness_held')).held && atFirstPhoto(), 60000).catch((e) => {
    throw new Error(`${e.message}; the status line showed ${JSON.stringify(statuses.slice(-8))}`);
  });
  const from = statuses.length;
  await click(control('恢复原名'));
  await until('undone', () => status() === '已恢复原名');
  eq('the scan is still at its first photo', text(scanButton()), '识别中 0/11');
  eq('the held look is let go', await B.invoke('harness_release'), { released: true });
  await until('the scan ended', () => !scanning(), 120000);
  await frame();
  const after = statuses.slice(from);
  check('no result of the stopped scan', !after.some((s) => /^(识别完成|这批照片里没识别到人脸)/.test(s)), after.join(' | '));
  eq('the line still says what undo did', status(), '已恢复原名');
  eq('every photo back', (await fsList(folder)).filter((n) => n !== '小贝'), report.before);
  await click(scanButton());
  await until('a new scan finds the people', () => status().startsWith('识别完成：归成'), 180000);
});

await finish();
