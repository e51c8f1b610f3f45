// The application's own storage reached through links, chosen with the real
// mouse: the data folder through a link to it is refused in words and the
// batch stays empty; the home through a link to it is read without any file
// of ours.
const dataLink = `${ARG.dir}/data-link`, homeLink = `${ARG.dir}/home-link`;

await step('choose the data folder through a link to it', async () => {
  await realClick(control('选择文件夹'));
  const log = statusLog();
  const from = log.seen.length;
  let answer;
  while (!(answer = await B.invoke('harness_dialog', { action: 'accept', paths: [dataLink] })).found) await frame();
  eq('the chooser answered the link', answer.chose, [dataLink]);
  const line = await log.until('the read', (t, i) => i >= from && /^(已读取 \d+ 个文件|没能读取)/.test(t), 60000);
  eq('the refusal', line, '没能读取「data-link」：这是本程序自己的存储文件夹，不能读取');
  eq('no rows', tableRows().length, 0);
});

await step('choose the home through a link to it', async () => {
  await realClick(control('选择文件夹'));
  const answer = await chooseFolders([homeLink]);
  eq('the chooser answered the link', answer.chose, [homeLink]);
  await until('rows', () => tableRows().length > 0);
  report.line = answer.line;
  // The table shows only the rows in view: the search finds any file of the batch.
  const search = $('[data-testid=search]');
  for (const name of ['合影.jpg', 'notes.txt', 'plan.md']) {
    typeInto(search, name);
    await until(`${name} found`, () => tableRows().length === 1 && rowName(tableRows()[0]) === name);
  }
  typeInto(search, 'planted-');
  await until('nothing of ours', () => tableRows().length === 0);
  typeInto(search, '');
  await until('all rows again', () => tableRows().length > 1);
});

await finish();
