// What an earlier version left: the library in web storage.
await step('seed', async () => {
  localStorage.setItem('sv_people_v1', JSON.stringify(ARG.legacy));
  eq('seeded', JSON.parse(localStorage.getItem('sv_people_v1')).length, ARG.legacy.length);
});
await finish();
