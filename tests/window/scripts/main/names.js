// Names holding the byte 0x5C (GBK, Big5, Shift-JIS second bytes, and a real
// backslash in a UTF-8 name), with the real mouse: the folder is chosen,
// named (a stand-in Ollama answers by the file name the prompt quotes), each
// photo's detail opened, the names applied and undone. ARG.names lists each
// file's text and the hex of its bytes on disk.
const folder = `${ARG.fixtures}/相册`;
const listing = async () => ((await B.invoke('plugin:fs|read_dir', { path: folder })) || []).map((e) => e.name).sort();
const fromHex = (hex) => Uint8Array.from(hex.match(/../g).map((h) => parseInt(h, 16)));
const utf8Hex = (s) => [...new TextEncoder().encode(s)].map((b) => b.toString(16).padStart(2, '0')).join('');
// A UTF-8 name as it is; any other decoded whole, as GB18030.
const shown = (f) => (f.hex === utf8Hex(f.text) ? f.text : new TextDecoder('gb18030').decode(fromHex(f.hex)));
const named = { '運動會.jpg': '蓝天跑道', '誠實.txt': '诚实守信', '許功蓋.jpg': '绿茵草坪', '表紙.jpg': '红皮封面', 'a\\b.jpg': '黄墙砖瓦' };
const answers = Object.fromEntries(ARG.names.map((f) => [shown(f), named[f.text]]));
const rowOf = (name) => tableRows().find((r) => rowName(r) === name);

const quoted = [];
standInOllama((prompt) => {
  const file = promptFileName(prompt);
  quoted.push(file);
  // Descriptions unlike each other, so that no two photos are taken for one scene.
  return `文件名：${answers[file] ?? ''}\n内容描述：${answers[file] ?? ''}。`;
});

/** A click of the real mouse in the middle of `el`. */
await step('choose the folder', async () => {
  await realClick(control('选择文件夹'));
  await chooseFolders([folder], ARG.names.length);
  await until('rows', () => tableRows().length === ARG.names.length);
  eq('every row shows its whole name', tableRows().map(rowName).sort(), ARG.names.map(shown).sort());
  eq('the GBK name reads as written', !!rowOf('運動會.jpg'), true);
  // No row is said to be in a sub-folder: all are right in the chosen one.
  eq('no sub-folder notes', tableRows().filter((r) => /在 .*\/ 里/.test(text(r))).map(text), []);
  report.before = await listing();
});

await step('name the batch', async () => {
  await realClick(control('智能命名'));
  try {
    await until('named', () => tableRows().every((r) => r.querySelector('[data-ring=ok]')), 60000);
  } finally {
    report.namedRows = tableRows().map(text);
  }
  eq('the prompts quote whole names', [...new Set(quoted)].sort(), ARG.names.map(shown).sort());
  report.finals = {};
  for (const f of ARG.names) {
    const final = /→ (.+)$/.exec(text(rowOf(shown(f)).querySelector('.col-span-6 span.font-mono')) || '')?.[1] ?? '';
    check(`${f.text}: final name`, final.endsWith(`${named[f.text]}${f.text.slice(f.text.lastIndexOf('.'))}`), final);
    report.finals[f.text] = final;
  }
});

await step('open each photo', async () => {
  for (const f of ARG.names.filter((n) => n.text.endsWith('.jpg'))) {
    await realClick(rowOf(shown(f)).querySelector('.col-span-4 p'), 'center');
    await until(`the detail of ${f.text}`, () => text($('[data-testid=detail]'))?.includes(`原文件 ${shown(f)}`));
    await until(`the preview of ${f.text}`, () => $('[data-testid=detail-preview]')?.complete, 20000);
  }
  // Up and down the page, as a user scrolls past the rows.
  for (const y of [document.body.scrollHeight, 0]) {
    window.scrollTo(0, y);
    await frame();
  }
});

await step('apply with the mouse', async () => {
  const log = statusLog();
  await realClick(control('应用新名称'));
  report.applyStatus = await log.until('applied', (t) => t.startsWith('已应用'));
  eq('on disk', await listing(), Object.values(report.finals).sort());
  await until('undo enabled', () => !control('恢复原名').disabled);
});

await step('undo with the mouse', async () => {
  const log = statusLog();
  await realClick(control('恢复原名'));
  await log.until('undone', (t) => t === '已恢复原名');
  eq('every name back', await listing(), report.before);
  eq('rows show the whole names again', tableRows().map(rowName).sort(), ARG.names.map(shown).sort());
});

await finish();
