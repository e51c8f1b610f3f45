// The correction stores in the web view's real IndexedDB: what web storage
// held is carried over once and the old keys removed, and 200 dismissed faces
// are read back after the page's memory of them is dropped.
const T = window.__sorvioTest;

const stored = (key) => storedRecord('sorvio-corrections-v1', 'corrections', key);

// Before the stores are first opened: what an earlier version left behind.
const legacy = {
  sv_face_dismissed: ['+0.10-0.20'],
  sv_suspect_dismissed: ['+0.10-0.20:小明'],
  sv_suspect_rejected_v2: [{ name: '小明', d: [0.5, -0.25] }],
  sv_merge_dismissed: ['a|b'],
  sv_merge_dismissed_v2: [{ a: [1], b: [2] }],
};
for (const [k, v] of Object.entries(legacy)) localStorage.setItem(k, JSON.stringify(v));
localStorage.setItem('sv_merge_dismissed', '{oops');
const C = await T.load('faces/corrections');

await T.test('the stores of web storage are carried over once', async () => {
  await C.loadCorrections();
  T.eq('faces', [...C.loadDismissedFaces()], legacy.sv_face_dismissed);
  T.eq('rejected guesses', C.loadRejectedSuspects(), legacy.sv_suspect_rejected_v2);
  T.eq('unreadable reads as empty', [...C.loadDismissedMergeKeys()], []);
  T.eq('in the database', await stored('sv_suspect_dismissed'), legacy.sv_suspect_dismissed);
  T.eq('the old key is gone', localStorage.getItem('sv_suspect_rejected_v2'), null);
  T.eq('the unreadable one is left alone', localStorage.getItem('sv_merge_dismissed'), '{oops');
  localStorage.setItem('sv_face_dismissed', '["+9.99+9.99"]');
  await C.reloadCorrections();
  T.eq('not carried again', [...C.loadDismissedFaces()], legacy.sv_face_dismissed);
});

await T.test('the newest 200 faces are written and read back', async () => {
  const prints = Array.from({ length: 230 }, (_, i) => `+0.${String(i).padStart(2, '0')}-0.50`);
  T.eq('saved', await C.addToSetStore(C.FACE_DISMISSED_KEY, prints), true);
  await C.reloadCorrections();
  const back = [...C.loadDismissedFaces()];
  T.eq('200 kept', back.length, 200);
  T.eq('the newest', back.at(-1), prints.at(-1));
});

await T.done();
