// The folder chooser as a user meets it: it opens on a folder (the one given,
// else home) with its choose button ready, and a typed path with Enter
// chooses that folder.
const T = window.__sorvioTest;
const D = await T.load('shell/dialog');
const { invoke, invokeService } = await T.load('shell/bridge');
const pick = `${HARNESS_ARG}/pick`;
const last = `${HARNESS_ARG}/last`;

/** The open chooser, looked at (or answered) once it is shown. */
function chooser(args) {
  return until('the folder chooser', async () => {
    const seen = await invoke('harness_dialog', args);
    return seen.found && seen;
  });
}

/** The open chooser once it shows a folder (it loads it after it is shown). */
function settled() {
  return until('the chooser to show a folder', async () => {
    const seen = await invoke('harness_dialog', { action: 'look' });
    return seen.found && seen.currentFolder && seen;
  });
}

await T.test('without a folder given it opens on home, ready to choose; a typed path and Enter choose it', async () => {
  const chosen = D.openDialog({ directory: true, multiple: true });
  const seen = await settled();
  const home = await invokeService('path', 'resolve_directory', { directory: 'Home' });
  T.eq('opens on home', seen.currentFolder, home);
  T.eq('choose is enabled', seen.acceptSensitive, true);
  await chooser({ action: 'type', text: pick });
  T.eq('the typed folder is chosen', await chosen, [pick]);
});

await T.test('with the last folder given it opens there, and choose takes it at once', async () => {
  const chosen = D.openDialog({ directory: true, multiple: true, defaultPath: last });
  const seen = await settled();
  await chooser({ action: 'accept', paths: [] });
  T.eq('opens on the last folder', seen.currentFolder, last);
  T.eq('choose is enabled', seen.acceptSensitive, true);
  T.eq('that folder is chosen', await chosen, [last]);
});
await T.test('a save chooser given a name that is not UTF-8 offers it as the page shows it, and cancels cleanly', async () => {
  // GBK 運動會.json as the shell hands it over: bytes that are not UTF-8 as U+10FF00 + byte.
  const esc = (b) => String.fromCodePoint(0x10ff00 + b);
  const name = `${esc(0xdf)}\\${esc(0x84)}\u04d5${esc(0xfe)}.json`;
  const saved = D.saveDialog({ defaultPath: `${last}/${name}` });
  const seen = await settled();
  T.eq('opens on its folder', seen.currentFolder, last);
  T.eq('the name box holds the name decoded', seen.currentName, '運動會.json');
  await chooser({ action: 'cancel' });
  T.eq('cancelled', await saved, null);
});
await T.test('the test harness presses choose only once the chooser holds the folder asked for, and says what it chose', async () => {
  // Answered at once, while the chooser may still be listing home.
  const chosen = D.openDialog({ directory: true, multiple: true });
  const answer = await chooser({ action: 'accept', paths: [`${pick}/inner`] });
  T.eq('the harness reports the folder chosen', answer.chose, [`${pick}/inner`]);
  T.eq('the page gets that folder', await chosen, [`${pick}/inner`]);
});
await T.test('a folder the chooser never holds fails the harness call loudly and cancels the chooser', async () => {
  const chosen = D.openDialog({ directory: true, multiple: true, defaultPath: last });
  await settled();
  const failed = await invoke('harness_dialog', { action: 'accept', paths: [`${pick}/missing`], withinMs: 1500 }).then(
    () => '',
    (e) => String(e?.message ?? e),
  );
  T.check('the call fails naming what the chooser held', failed.includes(`never held ["${pick}/missing"]`) && failed.includes('it held'), failed);
  T.eq('the page sees a cancel', await chosen, null);
});
await T.done();
