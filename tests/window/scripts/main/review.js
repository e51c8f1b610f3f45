// The review road on a real folder: open, edit, tick, apply, undo.
const folder = ARG.fixtures;
const fsList = async (dir) => ((await B.invoke('plugin:fs|read_dir', { path: dir })) || []).map((e) => e.name).sort();
const rowOf = (name) => tableRows().find((r) => rowName(r) === name);

await step('open a folder', async () => {
  control('选择文件夹').click();
  const answer = await (async () => {
    for (;;) {
      const r = await B.invoke('harness_dialog', { action: 'accept', paths: [folder] });
      if (r.found) return r;
      await frame();
    }
  })();
  check('a folder dialog', answer.found);
  await until('rows', () => tableRows().length === 3);
  eq('status', text($('[data-testid=status-line]')), '已读取 3 个文件 · 点击「智能命名」开始');
});

await step('edit names', async () => {
  const before = await fsList(folder);
  report.before = before;
  for (const [name, typed] of [['a.jpg', '海边日落'], ['b.txt', '会议纪要']]) {
    const input = rowOf(name).querySelector('.col-span-6 input');
    input.focus();
    typeInto(input, typed);
    input.blur();
  }
  await until('final names', () => text(rowOf('a.jpg')).includes('→ 海边日落.jpg') && text(rowOf('b.txt')).includes('→ 会议纪要.txt'));
  check('apply enabled with names', !control('应用新名称').disabled);
  // Names typed where the AI proposed none teach nothing.
  eq('no learned correction', localStorage.getItem('sorvio.learned'), null);
  check('naming button now 继续生成', !!control('继续生成 · 剩 3'), text($('[data-testid=toolbar]')));
});

await step('tick rows', async () => {
  rowOf('a.jpg').querySelector('input[type=checkbox]').click();
  rowOf('c.png').querySelector('input[type=checkbox]').click();
  await until('two ticked', () => control('重新生成所选 · 2'));
  control('取消勾选').click();
  await until('none ticked', () => !control('重新生成所选 · 2'));
});

await step('apply', async () => {
  control('应用新名称').click();
  await until('applied', () => (text($('[data-testid=status-line]')) || '').startsWith('已应用 2 个新名称'));
  report.applyStatus = text($('[data-testid=status-line]'));
  eq('on disk', await fsList(folder), ['c.png', '会议纪要.txt', '海边日落.jpg']);
  check('undo enabled', !control('恢复原名').disabled);
  await until('counter', () => text($('[data-testid=rename-counter]')) === '累计改名 2 个');
  await snap('applied');
});

await step('undo', async () => {
  control('恢复原名').click();
  await until('undone', () => text($('[data-testid=status-line]')) === '已恢复原名');
  eq('names back', await fsList(folder), report.before);
  await until('undo disabled', () => control('恢复原名').disabled);
});

await finish();
