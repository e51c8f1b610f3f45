// Bench page script (bench/faces/run.sh): the web process's memory before a
// face scan of a folder of photos and 10 s after the scan ended. run.sh
// reads the process's PSS whenever this page asks for it (a ".ask" file),
// and answers with a ".pss" file in KiB.
const T = window.__sorvioTest;
const F = await T.load('faces');
const FS = await T.load('shell/fs');
const [dir, marks] = HARNESS_ARG.split('|');
const names = (await FS.readDir(dir)).filter((e) => e.isFile && /\.jpg$/.test(e.name)).map((e) => e.name).sort();
const paths = names.map((n) => `${dir}/${n}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function pss(mark) {
  await FS.writeTextFile(`${marks}/${mark}.ask`, '');
  for (;;) {
    if (await FS.exists(`${marks}/${mark}.pss`)) {
      const text = (await FS.readTextFile(`${marks}/${mark}.pss`)).trim();
      if (text) return Number(text) / 1024;
    }
    await sleep(50);
  }
}

localStorage.clear();
// The page as it idles before any face work.
await sleep(2000);
const before = await pss('before');
const status = [];
const state = { items: paths.map((p, i) => ({ path: p, name: names[i], ext: 'jpg', suggested: '', summary: '', gps: '', status: 'pending' })) };
await F.scanFaces({
  itemsRef: { current: state.items },
  faceScanRunningRef: { current: false },
  pendingFaceScanRef: { current: null },
  setFaceScanning: () => {},
  setFaceScanProgress: () => {},
  setFaceClusters: (c) => (state.clusters = c),
  setMergeSuggestions: () => {},
  setFaceCounts: () => {},
  setGroupPhotoIdxs: () => {},
  setPeopleLibrary: () => {},
  setItems: (u) => (state.items = u(state.items)),
  setStatusText: (t) => status.push(t),
});
const peak = await pss('end');
await sleep(10000);
const after = await pss('after');
T.note('photos', paths.length);
T.note('final line', status.at(-1));
T.note('web process PSS before the scan (MiB)', +before.toFixed(1));
T.note('web process PSS as the scan ended (MiB)', +peak.toFixed(1));
T.note('web process PSS 10 s after the scan (MiB)', +after.toFixed(1));
T.note('web process PSS 10 s after the scan over before (MiB, bar 150)', +(after - before).toFixed(1));
T.check('the scan found faces', /^识别完成/.test(status.at(-1) ?? ''), status.at(-1));
await T.done();
