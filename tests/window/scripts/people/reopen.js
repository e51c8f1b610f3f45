// After a restart: the library is all there.
await step('the library after a restart', async () => {
  await openFolderAndScan();
  const want = ARG.names.filter((_, i) => i !== 1);
  const dlg = await openLibrary(want.length);
  eq('names in order', rows().map(personName), want);
  eq('every one learned 8 faces', rows().filter((r) => text(r).includes('记过 8 次')).length, want.length);
  eq('every cover drawn', $$('[data-person] img', dlg).length, want.length);
  await snap('reopened');
});
await finish();
