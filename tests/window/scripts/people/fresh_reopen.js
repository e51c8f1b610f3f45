// After a restart, still without a folder: the library holds the imported people.
await step('the library after a restart', async () => {
  await click(await until('the header entry', () => control('人物库')));
  const dlg = await until('dialog', () => dialog());
  await until('listed', () => rows().length === ARG.names.length, 15000).catch(() => {});
  eq('names in order', rows().map(personName), ARG.names);
  eq('title', text($('h2', dlg)), `人物库 · ${ARG.names.length} 人`);
  eq('every one learned 2 faces', rows().filter((r) => text(r).includes('记过 2 次')).length, ARG.names.length);
  await snap('fresh-reopened');
});
await finish();
