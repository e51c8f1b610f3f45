// The batch naming run: one file after another, each with its date, time word,
// place word and analysis, composed into the row's proposal; then pair partners
// and unification, and one status line at the end.
import { ensureEngine as realEnsureEngine, MSG_ENGINE_MISSING, MSG_MODEL_MISSING } from '../ai/engine';
import { pingOllama as realPingOllama } from '../ai/providers';
import type { AiSettings, EngineInfo } from '../ai/types';
import { isoDate, resolveFileDate as realResolveFileDate } from '../batch/dates';
import type { FileItem } from '../batch/types';
import { placeWords as realPlaceWords, readExifGps as realReadExifGps, type GpsPoint, type PlaceInfo } from '../extract/geo';
import { analyzeFile as realAnalyzeFile } from './analyze';
import { composeName, dropGenericPersonWords, placeFromFileName, timeOfDayWord, trimTimeWord } from './compose';
import { isCopyOfOldName, oldNameStem } from './freeText';
import { styleTextOrDefault, type StylePref } from './style';

/** Progress of a run; absent while none is in progress. */
export interface GenerateProgress {
  done: number;
  total: number;
  ok: number;
  fail: number;
}

export const MSG_WAIT_FACES = '人脸扫描马上就好，等它完成再命名，名字才能带上人名…';
export const MSG_FACES_TIMEOUT = '人脸扫描超时，先命名（这批名字可能不带人名，识别完后重跑即可）';
export const MSG_PREPARING_ENGINE = '正在准备本机 AI（首次启动要十几秒）…';
export const MSG_OLLAMA_DOWN = '本地 AI 没连上：请先安装并打开 Ollama';
export const MSG_NAMING = 'AI 正在读懂内容、生成名字…';
export const MSG_RUN_STOPPED = '命名已停下：列表换成了另一批文件。要给现在的文件起名，再点「智能命名」';
export const MSG_PAIR_MAIN_FAILED = '配对主文件未生成成功';
export const MSG_UNKNOWN_ERROR = '未知错误';

export const FACE_WAIT_POLL_MS = 400;
export const FACE_WAIT_LIMIT_MS = 180_000;
export const UNIFY_SIMILARITY = 0.32;

/** What the run calls outside itself; tests replace some of them. */
export interface NamingServices {
  ensureEngine(): Promise<EngineInfo>;
  pingOllama(): Promise<boolean>;
  resolveFileDate(path: string): Promise<Date | null>;
  readExifGps(path: string): Promise<GpsPoint | null>;
  placeWords(point: GpsPoint, amapKey: string | undefined): Promise<PlaceInfo>;
  analyzeFile: typeof realAnalyzeFile;
  sleep(ms: number): Promise<void>;
  now(): number;
}

export const defaultNamingServices: NamingServices = {
  ensureEngine: realEnsureEngine,
  pingOllama: realPingOllama,
  resolveFileDate: (path) => realResolveFileDate(path),
  readExifGps: realReadExifGps,
  placeWords: realPlaceWords,
  analyzeFile: realAnalyzeFile,
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  now: () => Date.now(),
};

/** The window state a run reads and writes. */
export interface NamingRunContext {
  /** The newest batch. */
  itemsRef: { readonly current: readonly FileItem[] };
  /** Takes an update of the batch as it is when the update lands. */
  setItems(update: (prev: FileItem[]) => FileItem[]): void;
  aiSettings: AiSettings;
  stylePref: StylePref;
  batchBackground: string;
  mainPerson: string;
  faceScanRunningRef: { readonly current: boolean };
  /** Held from a run's first step to its last: one run at a time. */
  runningRef: { current: boolean };
  isPreviewMode: boolean;
  setStatusText(text: string): void;
  setGeneratingIdx(idx: number | null): void;
  setGenerateProgress(progress: GenerateProgress | null): void;
  setLastEngineInfo(info: EngineInfo): void;
  setEngineStatus(status: 'ready' | 'no-model' | 'down'): void;
  setEngineMessage(message: string): void;
  /** Empties the replace undo map and the last replace key. */
  clearReplaceState(): void;
  /** A number that changes whenever another batch replaces the current one. */
  batchEpoch?(): number;
  services?: Partial<NamingServices>;
}

const withoutExtension = (name: string) => name.replace(/\.[^.]*$/u, '');

/** A row the naming button still counts: not named, or named with (a copy of) its old name. */
export function isStillToName(row: Pick<FileItem, 'status' | 'suggested' | 'name'>): boolean {
  const proposal = row.suggested ?? '';
  if (row.status !== 'done') return true;
  if (proposal !== '' && withoutExtension(proposal) === withoutExtension(row.name)) return true;
  return proposal !== '' && isCopyOfOldName(proposal, oldNameStem(row.name));
}

/** "2024-05-01" from a name that holds 20240501, 2024-05-01 or 2024_05_01; "" when none. */
export function dateFromName(text: string): string {
  const m = /(20\d{2})[-_]?(\d{2})[-_]?(\d{2})/u.exec(text ?? '');
  return m ? `${m[1]}-${m[2]}-${m[3]}` : '';
}

/** Per place word read from file names (first appearance first): how many files of each day name it. */
export function placeDateCounts(rows: readonly Pick<FileItem, 'name'>[]): Map<string, Map<string, number>> {
  const out = new Map<string, Map<string, number>>();
  for (const row of rows) {
    const place = placeFromFileName(row.name);
    if (!place) continue;
    let days = out.get(place);
    if (!days) out.set(place, (days = new Map()));
    const day = dateFromName(row.name);
    if (day) days.set(day, (days.get(day) ?? 0) + 1);
  }
  return out;
}

/** The first place that at least two files of that day name. */
function batchPlaceFor(counts: Map<string, Map<string, number>>, day: string): string {
  if (!day) return '';
  for (const [place, days] of counts) if ((days.get(day) ?? 0) >= 2) return place;
  return '';
}

function bigrams(text: string): Set<string> {
  const chars = Array.from((text ?? '').replace(/\s+/gu, ''));
  const out = new Set<string>();
  for (let i = 0; i + 1 < chars.length; i++) out.add(chars[i] + chars[i + 1]);
  return out;
}

function jaccard(a: Set<string>, b: Set<string>): number {
  if (a.size === 0 || b.size === 0) return 0;
  let shared = 0;
  for (const x of a) if (b.has(x)) shared++;
  return shared / (a.size + b.size - shared);
}

/**
 * Gives rows of one person and day whose summaries describe the same scene the
 * proposal of the first of them. Changes `rows` in place; returns how many changed.
 */
export function unifyBatchNames(rows: FileItem[], dateOf: (fileName: string) => string): number {
  const groups = new Map<string, number[]>();
  rows.forEach((row, i) => {
    if (row.status !== 'done' || !row.suggested || !row.summary) return;
    const day = row.date || dateOf(row.name);
    if (!day) return;
    const key = JSON.stringify([row.person ?? '', day]);
    const group = groups.get(key);
    if (group) group.push(i);
    else groups.set(key, [i]);
  });
  let changed = 0;
  for (const members of groups.values()) {
    if (members.length < 2) continue;
    const clusters: { print: Set<string>; rows: number[] }[] = [];
    for (const i of members) {
      const print = bigrams(rows[i].summary);
      const home = clusters.find((c) => jaccard(c.print, print) >= UNIFY_SIMILARITY);
      if (home) home.rows.push(i);
      else clusters.push({ print, rows: [i] });
    }
    for (const cluster of clusters) {
      const [first, ...others] = cluster.rows;
      for (const i of others) {
        if (rows[i].suggested === rows[first].suggested) continue;
        rows[i] = { ...rows[i], suggested: rows[first].suggested };
        changed++;
      }
    }
  }
  return changed;
}

/** The user-facing text of a failure. */
export function failureText(e: unknown): string {
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === 'string' && e) return e;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string' && (e as { message: string }).message) {
    return (e as { message: string }).message;
  }
  return MSG_UNKNOWN_ERROR;
}

function withoutError(row: FileItem): FileItem {
  const { error: _dropped, ...rest } = row;
  return rest;
}

function byPath(rows: readonly FileItem[]): Map<string, FileItem> {
  const out = new Map<string, FileItem>();
  for (const r of rows) out.set(r.path, r);
  return out;
}

/**
 * Lays the run's rows over the batch as it is now. `base` is what the run last
 * wrote, `mine` what it holds now: a field the run changed since then is taken
 * unless someone else changed it too (a typed name wins). Rows no longer in the
 * batch stay gone; rows added meanwhile stay as they are. When the batch holds
 * none of the run's files it is another batch, and it is returned unchanged.
 */
export function mergeRunRows(current: FileItem[], base: readonly FileItem[], mine: readonly FileItem[]): FileItem[] {
  const mineBy = byPath(mine);
  if (!current.some((r) => mineBy.has(r.path))) return current;
  const baseBy = byPath(base);
  let changed = false;
  const out = current.map((cur) => {
    const m = mineBy.get(cur.path);
    const b = baseBy.get(cur.path);
    if (!m || !b || m === b) return cur;
    changed = true;
    if (cur === b) return m;
    const merged: Record<string, unknown> = { ...cur };
    const c = cur as unknown as Record<string, unknown>;
    const was = b as unknown as Record<string, unknown>;
    const now = m as unknown as Record<string, unknown>;
    for (const key of new Set([...Object.keys(was), ...Object.keys(now)])) {
      if (Object.is(now[key], was[key]) || !Object.is(c[key], was[key])) continue;
      if (now[key] === undefined) delete merged[key];
      else merged[key] = now[key];
    }
    return merged as unknown as FileItem;
  });
  return changed ? out : current;
}

type Mode = 'selection' | 'fill' | 'full';

/** The final status line, or undefined when none applies. */
export function runSummary(r: { ok: number; fail: number; skipped: number; first: string; selected?: number; unified: number }): string | undefined {
  const sel = r.selected !== undefined;
  const skippedNote = r.skipped > 0 ? `（跳过已成功的 ${r.skipped} 个）` : '';
  const selNote = sel ? `（重新生成所选 ${r.selected} 个）` : '';
  if (r.ok === 0 && r.fail > 0) return `全部失败：${r.first}` + (sel ? `（所选 ${r.selected} 个一个都没成）` : '');
  if (r.fail > 0) return `完成 ${r.ok} 个，${r.fail} 个失败` + (r.first ? `（原因：${r.first}）` : '') + skippedNote + selNote;
  if (r.ok > 0) return '生成完成' + skippedNote + selNote + '，检查一下，然后点「应用新名称」';
  if (r.skipped > 0) return `这 ${r.skipped} 个都已经生成过了，没有需要补的`;
  if (r.unified > 0) return `同一场景的 ${r.unified} 个名字已自动统一（应用时会自动加序号区分）`;
  return undefined;
}

/**
 * Names the batch: the rows of `selection` when it is non-empty, else the rows
 * still to name, else every row. One run at a time; a call during a run does nothing.
 */
export async function generateNames(ctx: NamingRunContext, selection?: Iterable<number> | null): Promise<void> {
  if (ctx.itemsRef.current.length === 0 || ctx.runningRef.current) return;
  ctx.runningRef.current = true;
  try {
    await run(ctx, selection ? new Set(selection) : new Set<number>());
  } finally {
    ctx.runningRef.current = false;
  }
}

/** The "智能命名" button: forgets the last batch replace and names the batch. */
export function startNaming(ctx: NamingRunContext): Promise<void> {
  ctx.clearReplaceState();
  return generateNames(ctx);
}

/** The run's steps; it stops wherever it finds its batch gone. */
async function run(ctx: NamingRunContext, selected: Set<number>): Promise<void> {
  const s: NamingServices = { ...defaultNamingServices, ...ctx.services };
  const batch = watchBatch(ctx);

  if (ctx.faceScanRunningRef.current) {
    await waitForFaceScan(ctx, s);
    if (batch.gone()) return;
  }

  const plan = planRun(ctx.itemsRef.current, selected);

  const failure = await readyService(ctx, s);
  if (failure) {
    if (batch.gone()) return;
    failUnnamedRows(ctx, batch, failure);
    return;
  }
  if (batch.gone()) return;

  ctx.setStatusText(MSG_NAMING);
  const rows = runRows(ctx, batch);
  const tally = startTally(ctx, rows.copy, plan);
  if (!(await nameEachFile(ctx, s, batch, rows, plan, tally))) return;

  givePartnersTheirMain(rows.copy);
  const unified = unifyBatchNames(rows.copy, dateFromName);
  finishRun(ctx, batch, rows, plan, tally, unified);
}

/** The run's view of its batch: whether another batch has taken its place. */
interface BatchWatch {
  startPaths: ReadonlySet<string>;
  replaced(): boolean;
  /** True once the batch is gone, after saying so in the status line. */
  gone(): boolean;
}

function watchBatch(ctx: NamingRunContext): BatchWatch {
  const epoch = ctx.batchEpoch?.();
  const startPaths = new Set(ctx.itemsRef.current.map((r) => r.path));
  // The run's batch is gone once another replaced it or none of its files is left.
  const replaced = () => ctx.batchEpoch !== undefined && ctx.batchEpoch() !== epoch;
  const isGone = () => replaced() || !ctx.itemsRef.current.some((r) => startPaths.has(r.path));
  return {
    startPaths,
    replaced,
    // A run that gives up says so, rather than leaving its last words in the status line.
    gone: () => {
      if (!isGone()) return false;
      ctx.setStatusText(MSG_RUN_STOPPED);
      return true;
    },
  };
}

/** Waits for the running face scan, so that names carry the people it finds; gives up after a while. */
async function waitForFaceScan(ctx: NamingRunContext, s: NamingServices): Promise<void> {
  ctx.setStatusText(MSG_WAIT_FACES);
  const began = s.now();
  while (ctx.faceScanRunningRef.current) {
    if (s.now() - began >= FACE_WAIT_LIMIT_MS) {
      ctx.setStatusText(MSG_FACES_TIMEOUT);
      break;
    }
    await s.sleep(FACE_WAIT_POLL_MS);
  }
}

/** Which rows the run names, decided on the batch as it stands once the run may start. */
interface RunPlan {
  mode: Mode;
  selected: ReadonlySet<number>;
  places: Map<string, Map<string, number>>;
}

function planRun(atStart: readonly FileItem[], selected: ReadonlySet<number>): RunPlan {
  const mode: Mode = selected.size > 0 ? 'selection' : atStart.some(isStillToName) ? 'fill' : 'full';
  return { mode, selected, places: placeDateCounts(atStart) };
}

/** Readies the chosen AI service; the message of its failure, or "" when it can name. */
async function readyService(ctx: NamingRunContext, s: NamingServices): Promise<string> {
  if (ctx.isPreviewMode) return '';
  const provider = ctx.aiSettings.provider;
  if (!provider || provider === 'builtin') {
    ctx.setStatusText(MSG_PREPARING_ENGINE);
    try {
      const info = await s.ensureEngine();
      ctx.setLastEngineInfo(info);
      ctx.setEngineStatus('ready');
      ctx.setEngineMessage('');
      return '';
    } catch (e) {
      const message = failureText(e);
      ctx.setEngineMessage(message);
      // Only what the download mends: a failed launch also speaks of the
      // models folder (where its boot logs are), and a model still loading is
      // there already; neither is helped by offering the download.
      ctx.setEngineStatus(message === MSG_MODEL_MISSING || message === MSG_ENGINE_MISSING ? 'no-model' : 'down');
      return message;
    }
  }
  if (provider === 'ollama' && !(await s.pingOllama())) {
    ctx.setEngineStatus('down');
    return MSG_OLLAMA_DOWN;
  }
  return '';
}

/** Every row of the run's batch not yet named carries the service's failure. */
function failUnnamedRows(ctx: NamingRunContext, batch: BatchWatch, message: string): void {
  ctx.setStatusText(message);
  ctx.setItems((prev) =>
    batch.replaced() ? prev : prev.map((r) => (batch.startPaths.has(r.path) && r.status !== 'done' ? { ...r, status: 'error', error: message } : r)),
  );
}

/** The run's own copy of the batch; `publish` lays what changed in it over the batch as it is now. */
interface RunRows {
  copy: FileItem[];
  publish(): void;
}

function runRows(ctx: NamingRunContext, batch: BatchWatch): RunRows {
  const copy: FileItem[] = [...ctx.itemsRef.current];
  let written: readonly FileItem[] = [...copy];
  return {
    copy,
    publish: () => {
      const base = written;
      const mine = [...copy];
      written = mine;
      ctx.setItems((prev) => (batch.replaced() ? prev : mergeRunRows(prev, base, mine)));
    },
  };
}

/** The run's counts, shown as its progress. */
interface Tally {
  /** The rows of the selection that still exist; empty outside a selection run. */
  chosen: ReadonlySet<number>;
  total: number;
  done: number;
  ok: number;
  fail: number;
  skipped: number;
  /** The first failure's text. */
  first: string;
  /** Shows the counts as the run's progress. */
  show(): void;
  /** One more row handled. */
  handled(): void;
  /** Takes the progress off the window. */
  stop(): void;
}

function startTally(ctx: NamingRunContext, copy: readonly FileItem[], plan: RunPlan): Tally {
  const chosen = new Set([...plan.selected].filter((i) => Number.isInteger(i) && i >= 0 && i < copy.length));
  const tally: Tally = {
    chosen,
    total: plan.mode === 'selection' ? chosen.size : copy.length,
    done: 0,
    ok: 0,
    fail: 0,
    skipped: 0,
    first: '',
    show: () => ctx.setGenerateProgress({ done: tally.done, total: tally.total, ok: tally.ok, fail: tally.fail }),
    handled: () => {
      tally.done++;
      tally.show();
    },
    stop: () => {
      ctx.setGeneratingIdx(null);
      ctx.setGenerateProgress(null);
    },
  };
  return tally;
}

/** What every file's naming shares. */
interface NamingInputs {
  settings: AiSettings;
  styleText: string;
  amapKey: string | undefined;
  places: Map<string, Map<string, number>>;
  /** The names given so far, so that the next one differs. */
  used: string[];
}

/**
 * Names the rows of the plan one after another, publishing every second one.
 * False when the batch went away meanwhile (the run then stops there).
 */
async function nameEachFile(ctx: NamingRunContext, s: NamingServices, batch: BatchWatch, rows: RunRows, plan: RunPlan, tally: Tally): Promise<boolean> {
  const { copy, publish } = rows;
  const { mode } = plan;
  const { chosen } = tally;
  if (mode === 'selection') {
    for (const i of chosen) copy[i] = withoutError({ ...copy[i], suggested: '', summary: '', status: 'pending' });
    publish();
  }
  tally.show();

  const settings = ctx.aiSettings;
  const inputs: NamingInputs = {
    settings,
    styleText: styleTextOrDefault(ctx.stylePref),
    amapKey: typeof settings.amapKey === 'string' ? settings.amapKey : undefined,
    places: plan.places,
    used: copy.map((r) => r.suggested).filter((name) => !!name),
  };
  const live = (path: string, fallback: number) => {
    const at = ctx.itemsRef.current.findIndex((r) => r.path === path);
    return at >= 0 ? at : fallback;
  };

  for (let i = 0; i < copy.length; i++) {
    if (mode === 'selection' && !chosen.has(i)) continue;
    const row = copy[i];
    if (row.pairId && !row.pairMain) {
      tally.handled();
      continue;
    }
    if (mode === 'fill' && row.status === 'done' && !isStillToName(row)) {
      tally.skipped++;
      tally.handled();
      continue;
    }
    if (batch.gone()) {
      tally.stop();
      return false;
    }
    ctx.setGeneratingIdx(live(row.path, i));
    try {
      copy[i] = await nameOneFile(ctx, s, row, inputs);
      tally.ok++;
    } catch (e) {
      const message = failureText(e);
      copy[i] = { ...row, status: 'error', error: message };
      tally.fail++;
      if (!tally.first) tally.first = message;
    }
    tally.handled();
    if (i % 2 === 0 || i === copy.length - 1) {
      if (batch.gone()) {
        tally.stop();
        return false;
      }
      publish();
    }
  }
  return true;
}

/** One file's proposal: its date, time word and place word, the analysis, then the composed name. */
async function nameOneFile(ctx: NamingRunContext, s: NamingServices, row: FileItem, inputs: NamingInputs): Promise<FileItem> {
  const { styleText } = inputs;
  const person = (row.person ?? '').trim() || ctx.mainPerson;
  const date = await s.resolveFileDate(row.path);
  const timeWord = date ? timeOfDayWord(date) : '';
  const day = dateFromName(row.name) || (date ? isoDate(date) : '');
  const batchPlace = batchPlaceFor(inputs.places, day);
  let region = '';
  let landmark = '';
  if (/\.(png|jpe?g)$/iu.test(row.path)) {
    const point = await s.readExifGps(row.path);
    if (point) ({ region, landmark } = await s.placeWords(point, inputs.amapKey));
  }
  const placeWord = placeFromFileName(row.name) || landmark || batchPlace;
  const result = await s.analyzeFile(row.path, inputs.settings, styleText, ctx.batchBackground, person, inputs.used, timeWord, placeWord);
  if (result.name) inputs.used.push(result.name);
  let proposal = composeName(result.name, {
    star: person,
    userText: `${styleText} ${ctx.batchBackground}`,
    summary: result.summary,
    prefText: styleText,
  });
  proposal = dropGenericPersonWords(proposal, person);
  proposal = trimTimeWord(proposal, timeWord);
  const next: FileItem = withoutError({
    ...row,
    suggested: proposal,
    aiName: proposal,
    summary: result.summary || '',
    gps: region,
    landmark,
    date: date ? isoDate(date) : '',
    status: 'done',
  });
  if (date) next.ts = date.getTime();
  else delete next.ts;
  return next;
}

/** A pair's partner takes its main file's name, place and date, or its failure. */
function givePartnersTheirMain(copy: FileItem[]): void {
  for (let j = 0; j < copy.length; j++) {
    const partner = copy[j];
    if (!partner.pairId || partner.pairMain) continue;
    const main = copy.find((r) => r.pairId === partner.pairId && r.pairMain);
    if (main && main.status === 'done') {
      const next: FileItem = withoutError({ ...partner, suggested: main.suggested, gps: main.gps, date: main.date, status: 'done' });
      if (main.ts !== undefined) next.ts = main.ts;
      else delete next.ts;
      copy[j] = next;
    } else {
      copy[j] = { ...partner, status: 'error', error: main?.error || MSG_PAIR_MAIN_FAILED };
    }
  }
}

/** Takes the progress off, lays the last rows over the batch and says how it went. */
function finishRun(ctx: NamingRunContext, batch: BatchWatch, rows: RunRows, plan: RunPlan, tally: Tally, unified: number): void {
  tally.stop();
  if (batch.gone()) return;
  rows.publish();
  const { ok, fail, skipped, first, chosen } = tally;
  const line = runSummary({ ok, fail, skipped, first, unified, selected: plan.mode === 'selection' ? chosen.size : undefined });
  if (line !== undefined) ctx.setStatusText(line);
}
