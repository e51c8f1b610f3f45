// Each document of the list in HARNESS_ARG/list.json read for naming, one at a
// time; between files the page waits for the test to note the web process's
// memory: it leaves ".at-K" and waits for ".go-K", then leaves ".end-K" and
// waits for ".ack-K". The test checks what each came to from the notes.
const T = window.__sorvioTest;
const X = await T.load('extract');
const SFS = await T.load('shell/fs');
const dir = HARNESS_ARG;
const list = JSON.parse(await SFS.readTextFile(`${dir}/list.json`));

const mark = async (name) => SFS.writeTextFile(`${dir}/${name}`, '');
const waitFor = (name) => until(name, () => SFS.exists(`${dir}/${name}`), 120000);

const results = {};
for (let k = 0; k < list.length; k++) {
  const name = list[k];
  await mark(`.at-${k}`);
  await waitFor(`.go-${k}`);
  const t0 = performance.now();
  try {
    const { text } = await X.extractContent(`${dir}/${name}`);
    results[name] = { length: text.length, head: text.slice(0, 30), hasLate: text.includes('Page0100') || text.includes('最后一段') };
  } catch (e) {
    results[name] = { error: String(e && e.message ? e.message : e) };
  }
  results[name].ms = Math.round(performance.now() - t0);
  await mark(`.end-${k}`);
  await waitFor(`.ack-${k}`);
}
T.note('documents', results);
await T.done();
