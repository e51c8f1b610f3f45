// Faces on a real folder: photos of two people and group photos. Scan, name a
// person, confirm a guess, turn down a merge, look at a face, review a person
// and hand two faces to a new one, move photos into person folders, undo the
// moves, then name the batch (a stand-in Ollama answers) with the people in it
// and apply the names, then undo them.
const folder = ARG.fixtures;
const status = () => text($('[data-testid=status-line]')) || '';
const panel = () => $('[data-testid=faces-panel]');
const cards = () => $$('[data-testid=face-card]').filter((c) => !c.closest('[data-gone]'));
const cardNamed = (name) => cards().find((c) => text(c.querySelector('p')) === name);
const cardWith = (info) => cards().find((c) => (text(c.querySelectorAll('p')[1]) || '').startsWith(info));
// The list keeps only the rows near what it shows: a row further down is
// scrolled to before it is read.
const rowList = () => $('[data-testid=row-list]');
/** Scrolls the list from its top, half a view at a time, until `visit` gives a value (returned) or the list ends (null). */
async function walkList(visit) {
  const list = rowList();
  for (let top = 0; ; top += Math.max(40, list.clientHeight / 2)) {
    list.scrollTop = top;
    await frame();
    await frame();
    const found = visit();
    if (found) return found;
    if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) return null;
  }
}
/** Reads every row of the batch once, by scrolling the list through: name → read(row). */
async function readRows(read) {
  const seen = new Map();
  await walkList(() => {
    for (const r of tableRows()) if (!seen.has(rowName(r))) seen.set(rowName(r), read(r));
  });
  rowList().scrollTop = 0;
  await frame();
  return seen;
}
/** The row of a file, scrolled to when the list does not hold it. */
async function rowOf(name) {
  const shown = () => tableRows().find((r) => rowName(r) === name);
  const row = shown() || (await walkList(shown));
  if (!row) throw new Error(`no row for ${name}`);
  return row;
}
const personOf = async (name) => text((await rowOf(name))?.querySelector('[title^="已识别为"]'));
const personsOf = async (names) => [...(await readRows((r) => text(r.querySelector('[title^="已识别为"]')))).entries()]
  .filter(([n]) => names.includes(n))
  .sort(([a], [b]) => names.indexOf(a) - names.indexOf(b))
  .map(([, p]) => p);
const batchOf = (n) => () => (text($('[data-testid=table-desc]')) || '').startsWith(`共 ${n} 个文件 ·`);
const fsList = async (dir) => ((await B.invoke('plugin:fs|read_dir', { path: dir })) || []).map((e) => e.name).sort();
/** The people library as stored, in the page's IndexedDB. */
function peopleRecord(mode, list) {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open('sorvio-people-v1');
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const tx = open.result.transaction('people', mode);
      const req = list ? tx.objectStore('people').put(list, 'library') : tx.objectStore('people').get('library');
      tx.oncomplete = () => {
        open.result.close();
        resolve(list ? undefined : req.result || []);
      };
      tx.onerror = () => reject(tx.error);
    };
  });
}
const people = () => peopleRecord('readonly');
/** A correction store as saved in the page's IndexedDB. */
const correction = (key) => storedRecord('sorvio-corrections-v1', 'corrections', key);
const A_FILES = ['a1.jpg', 'a2.jpg', 'a3.jpg', 'a4.jpg'];
const B_FILES = ['b1.jpg', 'b2.jpg', 'b3.jpg'];
const GROUP = ['bar.jpg', 'party.jpg', 'sofa.jpg'];

standInOllama(() => '文件名：海边散步\n内容描述：海边散步的画面。');

/** The first face of a photo from the face-result cache the scan filled. */
function cachedDescriptor(path) {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open('sorvio-facecache-v1');
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const req = open.result.transaction('faces').objectStore('faces').openCursor();
      req.onsuccess = () => {
        const c = req.result;
        if (!c) return resolve(null);
        if (String(c.key).split('\n')[0] === path) return resolve(c.value.faces[0].d);
        c.continue();
      };
      req.onerror = () => reject(req.error);
    };
  });
}

/** The paths under which the face-result cache holds a photo whose first face is `d`. */
function cachedPathsOf(d) {
  const want = JSON.stringify(Array.from(d));
  return new Promise((resolve, reject) => {
    const open = indexedDB.open('sorvio-facecache-v1');
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const paths = [];
      const req = open.result.transaction('faces').objectStore('faces').openCursor();
      req.onsuccess = () => {
        const c = req.result;
        if (!c) return resolve(paths);
        const first = c.value.faces?.[0]?.d;
        if (first && JSON.stringify(Array.from(first)) === want) paths.push(String(c.key).split('\n')[0]);
        c.continue();
      };
      req.onerror = () => reject(req.error);
    };
  });
}

/** A unit vector at cosine `c` with `d`. */
function atCosine(d, c) {
  const n = Math.hypot(...d);
  const u = d.map((v) => v / n);
  // Something not along u, made orthogonal to it.
  const w = u.map((v, i) => (i % 2 ? 1 : -1) - v * u.reduce((s, x, k) => s + x * (k % 2 ? 1 : -1), 0));
  const m = Math.hypot(...w);
  return u.map((v, i) => c * v + Math.sqrt(1 - c * c) * (w[i] / m));
}

await step('open the folder: the scan starts by itself', async () => {
  control('选择文件夹').click();
  await chooseFolders([folder], 11);
  await until('rows', batchOf(11));
  report.before = await fsList(folder);
  const scanButton = await until('the toolbar button counts photos', () => $$('button').find((b) => /^识别中 \d+\/10$/.test(text(b))));
  check('and waits meanwhile', scanButton.disabled);
  await until('scan done', () => status().startsWith('识别完成：'), 180000);
  check('scan line', /^识别完成：归成 \d+ 个人 · 合影 3 张，给人起个名字，照片就都带上了$/.test(status()), status());
  check('panel', !!panel());
  check('a card for each person', !!cardWith('单人照 4 张 · 合影 1 张') && !!cardWith('单人照 3 张 · 合影 1 张'), cards().map(text).join(' | '));
  eq('toolbar button back', !!control('识别人脸'), true);
  await snap('faces-panel');
  const solo = cards().length;
  const toggle = $$('button').find((b) => /^▼ 展开 只在合影里的 \d+ 个人/.test(text(b)));
  const hidden = Number(/只在合影里的 (\d+) 个人/.exec(text(toggle))[1]);
  toggle.click();
  await until('expanded', () => cards().length === solo + hidden);
  check('group-only cards say so', cards().slice(solo).every((c) => text(c).includes('只在合影里 1 张')), cards().slice(solo).map(text).join(' | '));
  $$('button').find((b) => text(b).startsWith('▲ 收起')).click();
  await until('folded', () => cards().length === solo);
});

await step('name the first person', async () => {
  const card = cardWith('单人照 4 张 · 合影 1 张');
  const input = card.querySelector('input[placeholder="名字"]');
  check('the 好 button waits for a name', control('好', card).disabled);
  typeInto(input, ' 小明 ');
  await until('enabled', () => !control('好', card).disabled);
  control('好', card).click();
  await until('named', () => status() === '已把 5 张照片标成「小明」，下次再遇到她就自动认出来了');
  eq('her photos carry the name', await personsOf([...A_FILES, 'party.jpg']), Array(5).fill('小明'));
  eq('the others do not', await personOf('b1.jpg'), null);
  eq('library', (await people()).map((p) => [p.name, p.vectors.length]), [['小明', 5]]);
  check('card shows the move button', !!control('移到「小明」文件夹（4 张）'));
});

await step('a guess is confirmed', async () => {
  // 小红 is known from an earlier photo not quite like these: 0.90 similar.
  const d = await cachedDescriptor(`${folder}/b1.jpg`);
  check('b1.jpg is in the face cache', !!d);
  await peopleRecord('readwrite', [...(await people()), { id: 'p_1_hong0', name: '小红', vectors: [atCosine(d, 0.9)], updatedAt: 1 }]);
  control('识别人脸').click();
  await until('rescanned', () => status().startsWith('识别完成：') && status().includes('张走缓存秒出'), 120000);
  check('小明 is recognised on her own', !!cardNamed('小明'), cards().map(text).join(' | '));
  const card = cardWith('单人照 3 张 · 合影 1 张');
  check('a guess on the second person', /疑似「小红」· 9\d%/.test(text(card)), text(card));
  control('是本人', card).click();
  await until('confirmed', () => status() === '已确认是「小红」，这类照片下次就自动认出来了');
  eq('her photos carry the name', await personsOf([...B_FILES, 'bar.jpg']), Array(4).fill('小红'));
  eq('library', (await people()).map((p) => p.name), ['小明', '小红']);
  eq('小红 learned her faces', (await people())[1].vectors.length, 5);
});

await step('a merge suggestion is turned down', async () => {
  // One turned down keeps its room, faded, until the panel is laid out again.
  const liveStrips = () => $$('[data-testid=merge-suggestion]').filter((s) => !s.closest('[data-gone]'));
  const strips = liveStrips();
  check('suggestions shown', strips.length > 0);
  report.mergeSuggestions = strips.length;
  const first = strips[0];
  check('strip text', /可能是同一个人/.test(text(first)) && /相似度 9\d% · 点脸可放大核对/.test(text(first)), text(first));
  control('不是', first).click();
  await until('gone', () => liveStrips().length === strips.length - 1);
  // Saved after the click, in the page's IndexedDB.
  await until('remembered', async () => (await correction('sv_merge_dismissed'))?.length === 1);
  await until('remembered by faces', async () => (await correction('sv_merge_dismissed_v2'))?.length === 1);
});

await step('a face and its whole photo', async () => {
  cardNamed('小明').querySelector('button[title="点我放大看（脸 + 整张照片）"]').click();
  const pop = await until('preview', () => $('[data-testid=face-preview]'));
  await until('photo loaded', () => [...pop.querySelectorAll('img')].every((i) => i.complete && i.naturalWidth > 0) && pop.querySelectorAll('img').length === 2);
  check('from which photo', /来自：(a\d|party)\.jpg/.test(text(pop)), text(pop));
  await snap('face-preview');
  control('关闭', pop).click();
  await until('closed', () => !$('[data-testid=face-preview]'));
});

await step('review 小明 and hand two faces to a new person', async () => {
  control('看人脸', cardNamed('小明')).click();
  const review = await until('review', () => $('[data-testid=face-review]'));
  check('title', text(review).startsWith('「小明」这一批的脸 · 5 张'), text(review).slice(0, 40));
  const tiles = $$('[data-face]', review);
  eq('a tile per face', tiles.length, 5);
  eq('nothing ticked', text(review).includes('已选 0 / 5 张'), true);
  check('transfer waits for a tick', control('转移给…', review).disabled);
  // Tick the faces of a3.jpg and a4.jpg, known by their rows.
  const nameAt = new Map([...(await readRows((r) => r.dataset.row))].map(([name, idx]) => [idx, name]));
  const fileOf = (tile) => nameAt.get(tile.dataset.file);
  eq('her photos', tiles.map(fileOf).sort(), [...A_FILES, 'party.jpg']);
  for (const t of tiles.filter((t) => ['a3.jpg', 'a4.jpg'].includes(fileOf(t)))) t.querySelector('[data-tick]').click();
  await until('two ticked', () => text(review).includes('已选 2 / 5 张'));
  await snap('face-review');
  control('转移给…', review).click();
  const picker = await until('picker', () => $('[data-testid=transfer-picker]'));
  check('picker title', text(picker).startsWith('把这 2 张脸转移给'), text(picker));
  check('小红 offered', !!$('[data-target]', picker) && text($('[data-target]', picker)).includes('小红'));
  typeInto(picker.querySelector('input[placeholder="输入新名字"]'), '小刚');
  control('新建并转移', picker).click();
  await until('transferred', () => status() === '已把 2 张脸新建为「小刚」并记进人物库');
  check('review closed', !$('[data-testid=face-review]') && !$('[data-testid=transfer-picker]'));
  check('a card for 小刚', !!cardNamed('小刚'));
  eq('小明 keeps three faces', text(cardNamed('小明')).includes('单人照 2 张 · 合影 1 张'), true);
  eq('two photos now 小刚', await personsOf(['a3.jpg', 'a4.jpg']), ['小刚', '小刚']);
  eq('the rest stay 小明', await personsOf(['a1.jpg', 'a2.jpg', 'party.jpg']), ['小明', '小明', '小明']);
  eq('library', (await people()).map((p) => p.name), ['小明', '小红', '小刚']);
  eq('小明 forgot the moved faces', (await people())[0].vectors.length, 3);
});

await step('the people library', async () => {
  control('人物库 3 人 · 管理').click();
  const dlg = await until('dialog', () => $('[data-testid=people-dialog]'));
  check('title', text(dlg).startsWith('人物库 · 3 人'), text(dlg).slice(0, 20));
  eq('rows', $$('[data-person]', dlg).length, 3);
  check('merge waits for two ticks', control('合并选中（0）', dlg).disabled);
  await snap('people-dialog');
  const clear = control('清空人物库', dlg);
  clear.focus();
  clear.click();
  await until('armed', () => control('再点一次，确认清空', dlg));
  clear.blur();
  await until('disarmed', () => control('清空人物库', dlg));
  eq('nothing cleared', (await people()).length, 3);
  // Renaming takes effect when the field is left.
  const field = $$('[data-person] input:not([type=checkbox])', dlg).find((i) => i.value === '小刚');
  field.focus();
  typeInto(field, '小强');
  eq('not yet', await personOf('a3.jpg'), '小刚');
  field.blur();
  await until('renamed', async () => (await personOf('a3.jpg')) === '小强');
  check('card renamed', !!cardNamed('小强'));
  eq('library renamed', (await people()).map((p) => p.name), ['小明', '小红', '小强']);
  const row = $$('[data-person]', dlg).find((r) => r.querySelector('input:not([type=checkbox])').value === '小红');
  control('看照片', row).click();
  await until('filtered', () => status() === '已筛出「小红」的照片 · 清空搜索框可看全部');
  check('dialog closed', !$('[data-testid=people-dialog]'));
  eq('the table lists her photos', tableRows().map(rowName).sort(), ['b1.jpg', 'b2.jpg', 'b3.jpg', 'bar.jpg']);
  const search = $('input[placeholder^="搜索"]');
  typeInto(search, '');
  await until('all rows', batchOf(11));
});

await step('move 小明 and the group photos into folders, then undo', async () => {
  control('移到「小明」文件夹（2 张）').click();
  await until('moved', () => status() === '已把 2 张照片移到「小明」文件夹');
  control('移到「合影」文件夹').click();
  await until('moved group', () => status() === '已把 3 张照片移到「合影」文件夹');
  report.moved = { xiaoming: await fsList(`${folder}/小明`), group: await fsList(`${folder}/合影`) };
  eq('group photos', report.moved.group, GROUP);
  eq('the rows follow', (await rowOf('party.jpg')).querySelector('p').title, `${folder}/合影/party.jpg`);
  // The face cache follows too (it is re-keyed in the background).
  for (let tries = 0; !(await cachedDescriptor(`${folder}/合影/party.jpg`)); tries++) {
    if (tries > 200) throw new Error('the face cache did not follow the move');
    await frame();
  }
  eq('nothing left under the old path', await cachedDescriptor(`${folder}/party.jpg`), null);
  control('恢复原名').click();
  await until('undone', () => status() === '已恢复原名');
  // The folders the moves made are empty again, so undo takes them away too.
  eq('every file back, no folder left behind', await fsList(folder), report.before);
});

await step('name the batch: the people are in the names', async () => {
  control('智能命名').click();
  await until('named', () => text($('[data-testid=ready-badge]')) === '11/11 就绪', 120000);
  const rows = await readRows((r) => ({ ok: !!r.querySelector('[data-ring=ok]'), name: r.querySelector('.col-span-6 input').value }));
  eq('every row named', [...rows.values()].filter((r) => r.ok).length, 11);
  const proposal = (n) => rows.get(n).name;
  report.proposals = Object.fromEntries([...rows].map(([n, r]) => [n, r.name]));
  for (const [names, who] of [[['a1.jpg', 'a2.jpg'], '小明'], [['a3.jpg', 'a4.jpg'], '小强'], [B_FILES, '小红']])
    check(`${who} in the names of her photos`, names.every((n) => proposal(n).includes(who)), JSON.stringify(report.proposals));
  check('no person in the notes', !/小明|小红|小强/.test(proposal('notes.txt')), proposal('notes.txt'));
  await snap('named');
  // The face cache came back with the photos.
  control('识别人脸').click();
  await until('rescanned', () => status().startsWith('识别完成：'), 120000);
  check('every photo from the cache', status().includes('（10 张走缓存秒出）'), status());
  control('收起').click();
  await until('panel folded', () => !panel());
  eq('the names stay in the rows', await personOf('b1.jpg'), '小红');
});

await step('apply the names and undo: the face cache follows the photos', async () => {
  const old = `${folder}/a1.jpg`;
  const d = await cachedDescriptor(old);
  check('a1.jpg is in the face cache', !!d);
  control('应用新名称').click();
  await until('applied', () => status().startsWith('已应用 '), 60000);
  const now = await fsList(folder);
  check('a1.jpg has its new name', !now.includes('a1.jpg'), JSON.stringify(now));
  // The cache is re-keyed in the background.
  for (let tries = 0; ; tries++) {
    const paths = await cachedPathsOf(d);
    if (paths.length && !paths.includes(old)) {
      check('kept under the file as it is named now', paths.every((p) => now.includes(p.slice(folder.length + 1))), JSON.stringify(paths));
      break;
    }
    if (tries > 200) throw new Error(`the face cache did not follow the rename: ${JSON.stringify(paths)}`);
    await frame();
  }
  control('恢复原名').click();
  await until('undone', () => status() === '已恢复原名');
  eq('every file back under its old name', await fsList(folder), report.before);
  for (let tries = 0; !(await cachedPathsOf(d)).includes(old); tries++) {
    if (tries > 200) throw new Error('the face cache did not follow the undo');
    await frame();
  }
});

await finish();
