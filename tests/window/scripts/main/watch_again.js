// The folder watcher on a folder whose name is GBK (老照片誠, last byte 0x5C),
// dropped on the window and watched with the real mouse: the tools tab names
// the folder as the header does. Then folder `other` is opened (the watcher
// keeps watching), and a file copied into the watched folder joins it. Then
// the page's web process is killed (by the test, once this script leaves a
// marker) and DEAD_0400.jpg copied into the watched folder while it is dead:
// the page that comes back holds `other`, the file the watcher had added and
// DEAD_0400.jpg, counted once, watches the folder again, and a file copied in
// afterwards joins the batch. Run on each page load.
const NAME = '老照片誠';
// The folder in the page's form: the bytes that are no UTF-8 escaped, C6 AC (which is) and 0x5C as they are.
const folder = `${ARG.fixtures}/${[0xc0, 0xcf, 0xd5, 0xd5].map((b) => String.fromCodePoint(0x10ff00 + b)).join('')}\u01ac${String.fromCodePoint(0x10ffd5)}\\`;
const other = `${ARG.fixtures}/other`;
const uri = `file://${ARG.fixtures.split('/').map(encodeURIComponent).join('/')}/%C0%CF%D5%D5%C6%AC%D5%5C\r\n`;
const status = () => text($('[data-testid=status-line]')) || '';
const toolsMessage = () => text($('[data-tools-message]')) || '';
const badge = () => $$('header span').find((s) => text(s) === '监控中') || null;
const headerFolder = () => text($('[data-testid=header-folder]')) || '';
const watchButton = () => {
  const row = $$('[data-settings-drawer] .divide-y > div').find((r) => text(r).startsWith('盯着文件夹'));
  return row ? row.querySelector('button') : null;
};
/** The folder a tools message says it watches. */
const watchedName = (t) => /^正在盯着「(.*?)」。/.exec(t)?.[1] ?? null;
const watchingMessage = (name) => `正在盯着「${name}」。之后往这个文件夹里新拷进去的照片，会自动加进待命名列表——适合边拍边传，不用每次重新选文件夹。`;
// Every status line shown, in order: the face scan a load starts writes it too.
const statuses = [];
new MutationObserver(() => {
  const s = status();
  if (s && s !== statuses.at(-1)) statuses.push(s);
}).observe(document.body, { subtree: true, childList: true, characterData: true });

async function openTools() {
  await realClick(control('高级设置'));
  await until('drawer', () => $('[data-settings-drawer]'));
  await realClick($('[data-tab=ability]'));
  await until('watch row', () => watchButton());
}
async function closeDrawer() {
  await realClick($('[data-settings-drawer] button[title=关闭]'));
  await until('drawer closed', () => !$('[data-settings-drawer]'));
}

if (await firstPageLoad()) {

  await step('drop the GBK-named folder on the window', async () => {
    await B.invoke('harness_drag', { steps: [{ type: 'data', uriList: uri }, { type: 'motion' }] });
    await until('overlay', () => $('[data-testid=drop-overlay]'));
    await B.invoke('harness_drag', { steps: [{ type: 'leave' }, { type: 'drop' }] });
    await until('rows', () => tableRows().length === 2);
    eq('the header names the folder', headerFolder().split('/').pop(), NAME);
  });

  await step('watch it with the mouse: the tools tab names it as the header does', async () => {
    await openTools();
    await realClick(watchButton());
    await until('watching', () => watchedName(toolsMessage()) !== null);
    report.firstMessage = toolsMessage();
    eq('the watched folder as the header names it', watchedName(toolsMessage()), headerFolder().split('/').pop());
    eq('tools message', toolsMessage(), watchingMessage(NAME));
    eq('button', text(watchButton()), '停止');
    check('the 监控中 badge', !!badge());
    await closeDrawer();
  });

  await step('open folder other: a file copied into the watched folder joins the batch', async () => {
    await realClick(control('打开文件夹'));
    await chooseFolders([other], 2);
    eq('the header names the folder opened', headerFolder().split('/').pop(), 'other');
    check('still the 监控中 badge', !!badge());
    const from = statuses.length;
    await B.invoke('plugin:fs|write_text_file', { path: `${folder}/先到的.txt`, data: '先到的', append: false });
    await until('added', () => statuses.slice(from).includes('监控发现 1 个新文件，已加入列表'), 20000).catch((e) => {
      throw new Error(`${e.message}; the status line showed ${JSON.stringify(statuses)}`);
    });
    eq('rows', tableRows().map(rowName).sort(), ['x.jpg', 'y.txt', '先到的.txt']);
  });

  // The test kills this page's web process now, and copies DEAD_0400.jpg in.
  await awaitKill();
}

await takeFirstPageChecks();

await step('the page is back with its batch and what the watcher added, watching the folder again', async () => {
  await until('status', () => statuses.some((t) => t.startsWith('页面意外中断')), 60000);
  report.recovered = statuses.find((t) => t.startsWith('页面意外中断'));
  await until('the 监控中 badge', () => badge(), 20000).catch((e) => {
    throw new Error(`${e.message}; the status line showed ${JSON.stringify(statuses)}`);
  });
  // Two polls three seconds apart see the file that came while the page was dead.
  await until('DEAD_0400.jpg added', () => statuses.includes('监控发现 1 个新文件，已加入列表'), 30000).catch((e) => {
    throw new Error(`${e.message}; the status line showed ${JSON.stringify(statuses)}; rows ${JSON.stringify(tableRows().map(rowName))}`);
  });
  await until('rows', () => tableRows().length === 4, 20000).catch(() => {});
  eq('rows', tableRows().map(rowName).sort(), ['DEAD_0400.jpg', 'x.jpg', 'y.txt', '先到的.txt']);
  eq('what the watcher reported', statuses.filter((t) => t.startsWith('监控发现')), ['监控发现 1 个新文件，已加入列表']);
  eq('the header names the folder opened', headerFolder().split('/').pop(), 'other');
  await openTools();
  report.againMessage = toolsMessage();
  eq('tools message', toolsMessage(), watchingMessage(NAME));
  eq('button', text(watchButton()), '停止');
  await closeDrawer();
});

await step('a file copied in after the page came back joins the batch', async () => {
  await B.invoke('plugin:fs|write_text_file', { path: `${folder}/新到的.txt`, data: '新到的', append: false });
  // Two polls three seconds apart must see it; the line may read as it did for DEAD_0400.jpg.
  await until('added', () => tableRows().some((r) => rowName(r) === '新到的.txt'), 20000).catch((e) => {
    throw new Error(`${e.message}; the status line showed ${JSON.stringify(statuses)}`);
  });
  eq('the line', status(), '监控发现 1 个新文件，已加入列表');
  eq('rows', tableRows().map(rowName).sort(), ['DEAD_0400.jpg', 'x.jpg', 'y.txt', '先到的.txt', '新到的.txt']);
});

await finish();
