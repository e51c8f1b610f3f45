// The home, where the folder chooser opens, chosen with the real mouse: the
// application's own storage below it is left out and every other file is read.
await step('choose the home, as the chooser offers it', async () => {
  await realClick(control('选择文件夹'));
  const answer = await chooseFolders([ARG.dir]);
  eq('the chooser answered the home', answer.chose, [ARG.dir]);
  const n = Number(/^已读取 (\d+) 个文件 · 点击「智能命名」开始$/.exec(answer.line)?.[1]);
  check('the line counts the files read and nothing skipped', n >= 3, answer.line);
  await until('rows', () => tableRows().length > 0);
  report.line = answer.line;
});

await finish();
