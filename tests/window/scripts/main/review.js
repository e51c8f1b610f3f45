// The review road on a real folder: open, name (a stand-in Ollama answers the
// page's requests), edit a proposal, tick, apply, undo. The page starts with
// Ollama chosen in its stored settings.
const folder = ARG.fixtures;
const fsList = async (dir) => ((await B.invoke('plugin:fs|read_dir', { path: dir })) || []).map((e) => e.name).sort();
const rowOf = (name) => tableRows().find((r) => rowName(r) === name);
const nameBox = (name) => rowOf(name).querySelector('.col-span-6 input');

const answers = { 'a.jpg': '海边日落', 'b.txt': '会议纪要', 'c.png': '山间小路' };
standInOllama((prompt) => {
  const file = promptFileName(prompt);
  return `文件名：${answers[file] ?? ''}\n内容描述：${answers[file] ?? ''}的画面。`;
});

await step('open a folder', async () => {
  control('选择文件夹').click();
  const answer = await chooseFolders([folder], 3);
  eq('the chooser answered the folder', answer.chose, [folder]);
  await until('rows', () => tableRows().length === 3);
  eq('status', text($('[data-testid=status-line]')), '已读取 3 个文件 · 点击「智能命名」开始');
  report.before = await fsList(folder);
});

await step('name the batch', async () => {
  control('智能命名').click();
  await until('named', () => tableRows().every((r) => r.querySelector('[data-ring=ok]')), 60000);
  // A row that turns done on screen pops its ring in.
  eq('rings popped in', tableRows().map((r) => getComputedStyle(r.querySelector('[data-ring=ok]')).animationName), ['ring-pop', 'ring-pop', 'ring-pop']);
  eq('proposals', ['a.jpg', 'b.txt', 'c.png'].map((n) => nameBox(n).value), ['海边日落', '会议纪要', '山间小路']);
  check('naming button now re-generates', !!control('重新生成'), text($('[data-testid=toolbar]')));
  report.namedStatus = text($('[data-testid=status-line]'));
});

await step('edit a proposal', async () => {
  const input = nameBox('a.jpg');
  input.focus();
  typeInto(input, '海边日落余晖');
  input.blur();
  await until('final name follows', () => text(rowOf('a.jpg')).includes('海边日落余晖.jpg'));
  const learned = JSON.parse(localStorage.getItem('sorvio.learned') || '[]');
  eq('learned correction', learned.map((e) => [e.ai, e.user]), [['海边日落', '海边日落余晖']]);
  // Leaving a box as the AI named it teaches nothing.
  const b = nameBox('b.txt');
  b.focus();
  b.blur();
  eq('still one correction', JSON.parse(localStorage.getItem('sorvio.learned')).length, 1);
});

await step('tick rows', async () => {
  rowOf('a.jpg').querySelector('input[type=checkbox]').click();
  rowOf('c.png').querySelector('input[type=checkbox]').click();
  await until('two ticked', () => control('重新生成所选 · 2'));
  control('取消勾选').click();
  await until('none ticked', () => !control('重新生成所选 · 2'));
});

await step('apply', async () => {
  const finals = tableRows().map((r) => /→ (.+)$/.exec(text(r.querySelector('.col-span-6 span.font-mono')) || '')?.[1]).sort();
  const log = statusLog();
  control('应用新名称').click();
  report.applyStatus = await log.until('applied', (t) => t.startsWith('已应用 3 个新名称'));
  eq('on disk', await fsList(folder), finals);
  check('new names on disk', finals.some((n) => n.includes('海边日落余晖')), finals);
  check('undo enabled', !control('恢复原名').disabled);
  await until('counter', () => text($('[data-testid=rename-counter]')) === '累计改名 3 个');
  await snap('applied');
});

await step('undo', async () => {
  const log = statusLog();
  control('恢复原名').click();
  await log.until('undone', (t) => t === '已恢复原名');
  eq('names back', await fsList(folder), report.before);
  await until('undo disabled', () => control('恢复原名').disabled);
});

await finish();
