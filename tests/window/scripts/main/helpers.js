// Put in front of every main-window script: drives the real page as a user
// would and collects checks for the report.
const B = window.__SORVIO_BRIDGE__;
const ARG = JSON.parse(HARNESS_ARG || '{}');
const failures = [];
let passed = 0;
const report = {};

function check(name, ok, detail = '') {
  if (ok) passed++;
  else failures.push({ name, detail: String(detail) });
}
function eq(name, actual, expected) {
  check(name, JSON.stringify(actual) === JSON.stringify(expected), `got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
}
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];
const text = (el) => (el ? el.textContent.replace(/\s+/g, ' ').trim() : null);
/** The button or link whose own text is exactly `label`. */
function control(label, root = document) {
  return $$('button, a', root).find((b) => text(b) === label) || null;
}
function typeInto(el, value) {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
}
function rect(el) {
  const r = el.getBoundingClientRect();
  return { x: r.left, y: r.top, w: r.width, h: r.height };
}
/**
 * Answers the page's Ollama requests in place of a server: `answer(prompt)`
 * gives the free-text answer to a chat whose first message is `prompt`.
 */
function standInOllama(answer) {
  const realFetch = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    if (url.endsWith('/api/tags')) return new Response('{"models":[]}', { status: 200 });
    if (url.endsWith('/api/chat')) {
      const content = answer(JSON.parse(init.body).messages[0].content);
      return new Response(JSON.stringify({ message: { role: 'assistant', content } }), { status: 200 });
    }
    return realFetch(input, init);
  };
}
/** The file name a naming prompt quotes ("" when it quotes none). */
const promptFileName = (prompt) => /原文件名(?:是)?「([^」]+)」/.exec(prompt)?.[1] ?? '';
/**
 * A click of the real mouse (through the X server) in the middle of `el`,
 * scrolled into sight first. The point is taken once the element has stopped
 * moving, and the click is given again when it reached something else (the
 * page moved under the pointer meanwhile, as it can on a busy machine).
 */
async function realClick(el, block = 'nearest') {
  el.scrollIntoView({ block, inline: 'nearest' });
  for (let attempt = 1; ; attempt++) {
    let r = el.getBoundingClientRect();
    for (let still = 0; still < 2; ) {
      await frame();
      const now = el.getBoundingClientRect();
      still = now.left === r.left && now.top === r.top && now.width === r.width ? still + 1 : 0;
      r = now;
    }
    let hit = null;
    const seen = (e) => {
      if (e.isTrusted && hit === null) hit = el.contains(e.target);
    };
    document.addEventListener('click', seen, true);
    try {
      await B.invoke('harness_click', { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), count: 1 });
      await until('the click', () => hit !== null, 10000);
    } finally {
      document.removeEventListener('click', seen, true);
    }
    await frame();
    if (hit) return;
    if (attempt === 3) throw new Error(`three clicks missed ${text(el)}`);
  }
}
/** Row elements shown in the table, in order, with their batch numbers. */
function tableRows() {
  return $$('[data-row]').sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top);
}
function rowName(row) {
  return text(row.querySelector('.col-span-4 p'));
}
/**
 * Every text the status line shows from now on: a background task (the face
 * scan starts by itself after a folder loads) may write over an action's
 * result before a poll sees it.
 */
function statusLog() {
  const seen = [];
  const read = () => {
    const t = text($('[data-testid=status-line]'));
    if (t !== null && seen[seen.length - 1] !== t) seen.push(t);
  };
  read();
  const watch = new MutationObserver(read);
  watch.observe(document.body, { subtree: true, childList: true, characterData: true });
  return {
    seen,
    /** Waits until a shown text passes `pred`; a time-out names every text shown. */
    async until(what, pred, ms = 15000) {
      try {
        return await until(what, () => { read(); return seen.find(pred); }, ms);
      } catch (e) {
        throw new Error(`${e.message}; the status line showed ${JSON.stringify(seen)}`);
      } finally {
        watch.disconnect();
      }
    },
  };
}
/**
 * Answers the open folder chooser with `paths` (the harness presses 「选择」
 * only once the chooser holds exactly them, and says what it answered), then
 * waits for the line that reports the read: it must say `files` files were
 * read, so a wrong folder fails here, with its cause, at once. Resolves with
 * the harness's answer and the line.
 */
async function chooseFolders(paths, files) {
  const log = statusLog();
  const from = log.seen.length;
  let answer;
  while (!(answer = await B.invoke('harness_dialog', { action: 'accept', paths })).found) await frame();
  const line = await log.until('the read', (t, i) => i >= from && /^(已读取 \d+ 个文件|没能读取)/.test(t), 120000);
  const read = /^已读取 (\d+) 个文件/.exec(line);
  if (!read || (files !== undefined && Number(read[1]) !== files))
    throw new Fatal(`choosing ${JSON.stringify(paths)} (the chooser answered ${JSON.stringify(answer.chose)}) gave "${line}", want ${files ?? 'some'} files`);
  return { ...answer, line };
}
async function settled() {
  await document.fonts.ready;
  // The rings pop in once; wait for those animations, not for a time.
  await Promise.all(document.getAnimations().filter((a) => a.animationName === 'ring-pop').map((a) => a.finished));
  await frame();
  await frame();
}
async function snap(name) {
  await settled();
  const path = `${ARG.dir}/${name}.png`;
  await B.invoke('harness_snapshot', { path });
  return path;
}
/** A failure after which nothing the script goes on to do can mean anything: the run ends with it. */
class Fatal extends Error {}
async function step(name, fn) {
  try {
    await fn();
  } catch (e) {
    failures.push({ name, detail: `${String((e && e.message) || e)}\n${(e && e.stack) || ''}` });
    if (e instanceof Fatal) {
      await finish();
      await new Promise(() => {});
    }
  }
}
/**
 * For a script run on each page load whose first page the test kills: true on
 * the first page (which leaves its marker), false on the page loaded again.
 */
async function firstPageLoad() {
  const marker = `${ARG.dir}/first-page`;
  if (await B.invoke('plugin:fs|exists', { path: marker })) return false;
  await B.invoke('plugin:fs|write_text_file', { path: marker, data: 'first', append: false });
  return true;
}
/** The first page's end: its checks go to "kill-now", and the test kills its web process. */
async function awaitKill() {
  await B.invoke('plugin:fs|write_text_file', { path: `${ARG.dir}/kill-now`, data: JSON.stringify({ failures, passed, report }), append: false });
  await new Promise(() => {});
}
/** On the page loaded again: the checks of the first page come along. */
async function takeFirstPageChecks() {
  const first = JSON.parse(await B.invoke('plugin:fs|read_text_file', { path: `${ARG.dir}/kill-now` }));
  failures.push(...first.failures);
  passed += first.passed;
  Object.assign(report, first.report);
}
async function finish() {
  await B.invoke('harness_done', { passed, failures, report });
}
