// The batch run through the real analysis and AI clients against a scripted chat
// server; the window is a plain record, dates and GPS come from tables.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ContentPreview } from '../extract/types';
import type { AiSettings, EngineInfo } from '../ai/types';
import type { FileItem } from '../batch/types';
import { pairFiles, rowFromSeed, seedOf } from '../batch/walk';
import { fakeImage } from '../../tests/ui-support/images';
import { removeBridge, type FakeBridge } from '../../tests/ui-support/bridge';
import { freeAnswer, openChatStandIn, RUNNING_ENGINE as RUNNING, structured, type ScriptedChat } from '../../tests/ui-support/chat';
import type { GenerateProgress, NamingRunContext } from './run';

const previews = new Map<string, ContentPreview | Error>();
async function fromTable(path: string): Promise<ContentPreview> {
  const p = previews.get(path) ?? { text: '', dataUrl: fakeImage(640, 480) };
  if (p instanceof Error) throw p;
  return p;
}
vi.mock('../extract/preview', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../extract/preview')>()),
  extractContent: (path: string) => fromTable(path),
  extractVideoStrip: (path: string) => fromTable(path),
}));

type Run = typeof import('./run');

const BUILTIN: AiSettings = { provider: 'builtin', model: '' };
const OLLAMA: AiSettings = { provider: 'ollama', model: '' };

let chat: ScriptedChat;
let bridge: FakeBridge;
let R: Run;

beforeAll(async () => {
  ({ chat, bridge } = await openChatStandIn());
  R = await import('./run');
});
afterAll(async () => {
  vi.unstubAllEnvs();
  removeBridge();
  await chat.close();
});
beforeEach(() => {
  chat.chats.length = 0;
  chat.script();
  previews.clear();
  bridge.commands.engine_info = () => ({ ...RUNNING, port: chat.server.port });
});

function rows(...paths: string[]): FileItem[] {
  const out = paths.map((p) => rowFromSeed(seedOf(p)));
  pairFiles(out);
  return out;
}

interface AnalyzeCall {
  path: string;
  person: string;
  used: string[];
  timeWord: string;
  placeWord: string;
}

/** The window as a plain record: updates land at once, every setter is recorded. */
function fakeWindow(items: FileItem[], settings: AiSettings = OLLAMA) {
  const w = {
    items,
    statuses: [] as string[],
    progress: [] as (GenerateProgress | null)[],
    idxs: [] as (number | null)[],
    writes: [] as FileItem[][],
    engineStatus: '',
    engineMessage: undefined as string | undefined,
    engineInfo: undefined as EngineInfo | undefined,
    replaceCleared: 0,
    analyzed: [] as AnalyzeCall[],
    gpsAsked: [] as string[],
    dates: new Map<string, Date>(),
    gps: new Map<string, { lat: number; lon: number }>(),
    landmark: '',
    /** Runs before the analysis of a path: what the user does meanwhile. */
    during: new Map<string, () => void>(),
    epoch: 0,
  };
  const ctx: NamingRunContext = {
    itemsRef: {
      get current() {
        return w.items;
      },
    },
    setItems: (update) => {
      w.items = update(w.items);
      w.writes.push(w.items);
    },
    aiSettings: settings,
    stylePref: { presetId: 'default', text: '' },
    batchBackground: '',
    mainPerson: '',
    faceScanRunningRef: { current: false },
    runningRef: { current: false },
    isPreviewMode: false,
    setStatusText: (t) => w.statuses.push(t),
    setGeneratingIdx: (i) => w.idxs.push(i),
    setGenerateProgress: (p) => w.progress.push(p && { ...p }),
    setLastEngineInfo: (info) => (w.engineInfo = info),
    setEngineStatus: (s) => (w.engineStatus = s),
    setEngineMessage: (m) => (w.engineMessage = m),
    clearReplaceState: () => w.replaceCleared++,
    batchEpoch: () => w.epoch,
    services: {
      resolveFileDate: async (p) => w.dates.get(p) ?? null,
      readExifGps: async (p) => {
        w.gpsAsked.push(p);
        return w.gps.get(p) ?? null;
      },
      placeWords: async () => ({ region: '杭州西湖', landmark: w.landmark }),
      analyzeFile: async (path, settings, style, background, person, used, timeWord, placeWord) => {
        w.analyzed.push({ path, person: person ?? '', used: [...(used ?? [])], timeWord: timeWord ?? '', placeWord: placeWord ?? '' });
        w.during.get(path)?.();
        const { analyzeFile } = await import('./analyze');
        return analyzeFile(path, settings, style, background, person, used, timeWord, placeWord);
      },
    },
  };
  return { w, ctx };
}

const summaries = ['一座石桥横跨溪流，桥下流水清澈。', '湖面上架着一座木桥，远处是山。', '古城城墙在阳光下泛着灰色光泽。', '山间的溪流绕过长满青苔的石头。'];
const names = ['溪上石桥', '湖面木桥', '阳光下古城墙', '青苔石间溪流'];

describe('a first run over a batch', () => {
  it('names every row, reports progress per row and writes the table after rows 0, 2 and 3', async () => {
    const { w, ctx } = fakeWindow(rows('/b/1.jpg', '/b/2.jpg', '/b/3.jpg', '/b/4.jpg'));
    w.dates.set('/b/1.jpg', new Date(2024, 4, 1, 9, 30));
    chat.script(...names.map((n, i) => freeAnswer(n, summaries[i])));
    await R.startNaming(ctx);

    expect(w.replaceCleared).toBe(1);
    expect(w.progress).toEqual([
      { done: 0, total: 4, ok: 0, fail: 0 },
      { done: 1, total: 4, ok: 1, fail: 0 },
      { done: 2, total: 4, ok: 2, fail: 0 },
      { done: 3, total: 4, ok: 3, fail: 0 },
      { done: 4, total: 4, ok: 4, fail: 0 },
      null,
    ]);
    expect(w.writes.map((b) => b.filter((r) => r.status === 'done').length)).toEqual([1, 3, 4, 4]);
    expect(w.idxs).toEqual([0, 1, 2, 3, null]);
    expect(w.statuses).toEqual(['AI 正在读懂内容、生成名字…', '生成完成，检查一下，然后点「应用新名称」']);
    expect(w.items.map((r) => r.suggested)).toEqual(names);
    expect(w.items[0]).toMatchObject({ aiName: '溪上石桥', summary: summaries[0], date: '2024-05-01', ts: new Date(2024, 4, 1, 9, 30).getTime(), status: 'done' });
    expect(w.items[1].date).toBe('');
    expect('ts' in w.items[1]).toBe(false);
    expect(w.analyzed[0].timeWord).toBe('上午');
    expect(w.analyzed.map((a) => a.used)).toEqual([[], ['溪上石桥'], ['溪上石桥', '湖面木桥'], ['溪上石桥', '湖面木桥', '阳光下古城墙']]);
    expect(ctx.runningRef.current).toBe(false);
  });

  it('on the built-in engine: the engine is readied first, photos take the structured road', async () => {
    const { w, ctx } = fakeWindow(rows('/b/IMG_0001.jpg'), BUILTIN);
    chat.script(structured({ count: '无人', scene: '石桥夜景', summary: '夜色中的石桥。' }));
    await R.generateNames(ctx);
    expect(w.statuses[0]).toBe('正在准备本机 AI（首次启动要十几秒）…');
    expect(w.engineStatus).toBe('ready');
    expect(w.engineMessage).toBe('');
    expect(w.engineInfo?.port).toBe(chat.server.port);
    expect(w.items[0].suggested).toBe('石桥夜景');
    expect(chat.chats.map((c) => c.schema !== undefined)).toEqual([true]);
  });
});

describe('modes', () => {
  const done = (row: FileItem, suggested: string): FileItem => ({ ...row, suggested, aiName: suggested, summary: 's', status: 'done' });

  it('fill-in: only rows still to name are analysed, the others are skipped and said so', async () => {
    const [a, b, c, d] = rows('/b/a.jpg', '/b/b.jpg', '/b/c.jpg', '/b/湖边散步合影.jpg');
    const { w, ctx } = fakeWindow([done(a, '湖边木椅'), done(b, '石桥夜景'), c, done(d, '湖边散步合影')]);
    chat.script(freeAnswer('红车前白外套女子'), freeAnswer('花田里的一群白裙女子'));
    await R.generateNames(ctx);
    expect(w.analyzed.map((x) => x.path)).toEqual(['/b/c.jpg', '/b/湖边散步合影.jpg']);
    expect(w.analyzed[0].used).toEqual(['湖边木椅', '石桥夜景', '湖边散步合影']);
    expect(w.items.map((r) => r.suggested)).toEqual(['湖边木椅', '石桥夜景', '红车前白外套女子', '花田里的一群白裙女子']);
    expect(w.progress.at(-2)).toEqual({ done: 4, total: 4, ok: 2, fail: 0 });
    expect(w.statuses.at(-1)).toBe('生成完成（跳过已成功的 2 个），检查一下，然后点「应用新名称」');
  });

  it('full: when nothing is left to name every row is named again, its own proposal among the used names', async () => {
    const [a, b] = rows('/b/a.jpg', '/b/b.jpg');
    const { w, ctx } = fakeWindow([done(a, '湖边木椅'), done(b, '石桥夜景')]);
    chat.script(freeAnswer('湖边木椅'), freeAnswer('傍晚湖边空木椅'), freeAnswer('溪上石桥'));
    await R.generateNames(ctx);
    expect(w.analyzed.map((x) => x.path)).toEqual(['/b/a.jpg', '/b/b.jpg']);
    expect(w.analyzed[0].used).toEqual(['湖边木椅', '石桥夜景']);
    // The first answer repeats a used name, so it was re-asked.
    expect(chat.chats[1].texts[0]).toContain('和这批照片里已生成的一张一模一样');
    expect(w.items.map((r) => r.suggested)).toEqual(['傍晚湖边空木椅', '溪上石桥']);
    expect(w.statuses.at(-1)).toBe('生成完成，检查一下，然后点「应用新名称」');
  });

  it('selection: the chosen rows are reset and written first, then named; others are left alone', async () => {
    const [a, b, c] = rows('/b/a.jpg', '/b/b.jpg', '/b/c.jpg');
    const { w, ctx } = fakeWindow([done(a, '湖边木椅'), done(b, '石桥夜景'), { ...c, status: 'error', error: 'x' }]);
    chat.script(freeAnswer('溪上石桥', '溪流上的石桥。'));
    await R.generateNames(ctx, new Set([1]));
    expect(w.writes[0][1]).toMatchObject({ suggested: '', summary: '', status: 'pending' });
    expect(w.analyzed.map((x) => x.path)).toEqual(['/b/b.jpg']);
    expect(w.analyzed[0].used).toEqual(['湖边木椅']);
    expect(w.items.map((r) => [r.suggested, r.status])).toEqual([['湖边木椅', 'done'], ['溪上石桥', 'done'], ['', 'error']]);
    expect(w.progress[0]).toEqual({ done: 0, total: 1, ok: 0, fail: 0 });
    expect(w.statuses.at(-1)).toBe('生成完成（重新生成所选 1 个），检查一下，然后点「应用新名称」');
  });

  it.each([
    ['all failed', [0, 1], '全部失败：读取文件失败：坏了'],
    ['all of a selection failed', [0], '全部失败：读取文件失败：坏了（所选 1 个一个都没成）'],
  ])('%s', async (_case, selection, line) => {
    const { w, ctx } = fakeWindow(rows('/b/a.jpg', '/b/b.jpg'));
    previews.set('/b/a.jpg', new Error('读取文件失败：坏了'));
    previews.set('/b/b.jpg', new Error('读取文件失败：也坏了'));
    await R.generateNames(ctx, selection.length === 1 ? selection : undefined);
    expect(w.statuses.at(-1)).toBe(line);
  });

  it('a failing file fails in its own row and the run goes on', async () => {
    const { w, ctx } = fakeWindow(rows('/b/a.jpg', '/b/gone.jpg', '/b/c.jpg'));
    previews.set('/b/gone.jpg', new Error('读取文件失败：No such file or directory'));
    chat.script(freeAnswer('湖边木椅'), freeAnswer('溪上石桥'));
    await R.generateNames(ctx);
    expect(w.items.map((r) => [r.status, r.error ?? ''])).toEqual([
      ['done', ''],
      ['error', '读取文件失败：No such file or directory'],
      ['done', ''],
    ]);
    expect(w.statuses.at(-1)).toBe('完成 2 个，1 个失败（原因：读取文件失败：No such file or directory）');
  });
});

describe('the service check', () => {
  const pending = (): FileItem[] => {
    const [a, b] = rows('/b/a.jpg', '/b/b.jpg');
    return [{ ...a, suggested: '湖边木椅', status: 'done' }, b];
  };

  it('Ollama not running: the reason in the status line and in every unnamed row, nothing analysed', async () => {
    const { w, ctx } = fakeWindow(pending());
    ctx.services!.pingOllama = async () => false;
    await R.generateNames(ctx);
    expect(w.statuses).toEqual(['本地 AI 没连上：请先安装并打开 Ollama']);
    expect(w.engineStatus).toBe('down');
    expect(w.items.map((r) => [r.suggested, r.status, r.error ?? ''])).toEqual([
      ['湖边木椅', 'done', ''],
      ['', 'error', '本地 AI 没连上：请先安装并打开 Ollama'],
    ]);
    expect(w.analyzed).toEqual([]);
    expect(w.progress).toEqual([]);
  });

  it.each([
    ['models missing', () => ({ ...RUNNING, running: false, modelReady: false }), undefined, 'no-model', 'AI 模型还没下载：点「下载 AI 模型」就好，只需下这一次'],
    ['the engine missing', () => ({ ...RUNNING, running: false, engineOk: false }), undefined, 'no-model', 'AI 引擎还没装好：回到设置里点「下载 AI 模型」，会连引擎一起装好'],
    ['the launch failing', () => ({ ...RUNNING, running: false }), () => ({ ...RUNNING, running: false, error: '引擎启动失败：端口都被占用了' }), 'down', '引擎启动失败：端口都被占用了'],
    // It names the models folder (for its boot logs); the models are there, so no download is offered.
    ['the server ending at start', () => ({ ...RUNNING, running: false }),
      () => ({ ...RUNNING, running: false, error: 'AI 引擎启动失败，请重启电脑后再试（或改用云 API）。若反复失败，把模型目录里的 engine-boot-0.log / engine-boot-1.log 发给客服' }),
      'down', 'AI 引擎启动失败，请重启电脑后再试（或改用云 API）。若反复失败，把模型目录里的 engine-boot-0.log / engine-boot-1.log 发给客服'],
    ['the start refused with a plain text', () => ({ ...RUNNING, running: false }), () => Promise.reject('运行时取消了任务'), 'down', '运行时取消了任务'],
  ])('built-in engine with %s', async (_case, info, start, status, message) => {
    bridge.commands.engine_info = info;
    if (start) bridge.commands.engine_start = start;
    const { w, ctx } = fakeWindow(pending(), BUILTIN);
    await R.generateNames(ctx);
    expect(w.engineStatus).toBe(status);
    expect(w.engineMessage).toBe(message);
    expect(w.statuses).toEqual(['正在准备本机 AI（首次启动要十几秒）…', message]);
    expect(w.items[1]).toMatchObject({ status: 'error', error: message });
    expect(chat.chats).toEqual([]);
  });

  it('preview mode and cloud services skip it', async () => {
    for (const [settings, preview] of [[BUILTIN, true], [{ provider: 'openai', model: 'gpt-4o' }, false]] as const) {
      const { w, ctx } = fakeWindow(rows('/b/a.jpg'), settings);
      ctx.isPreviewMode = preview;
      const ensure = vi.fn(async () => RUNNING);
      const ping = vi.fn(async () => true);
      Object.assign(ctx.services!, { ensureEngine: ensure, pingOllama: ping });
      previews.set('/b/a.jpg', new Error('无法读取'));
      await R.generateNames(ctx);
      expect([ensure.mock.calls.length, ping.mock.calls.length]).toEqual([0, 0]);
      expect(w.statuses[0]).toBe('AI 正在读懂内容、生成名字…');
    }
  });
});

describe('waiting for the face scan', () => {
  // The fake sleeps still let timers run, so that a loop around them cannot starve the test's time-out.
  const yieldToTimers = () => new Promise<void>((resolve) => setImmediate(resolve));

  it('polls every 400 ms until the scan ends, then names with the people it found', async () => {
    const { w, ctx } = fakeWindow(rows('/b/a.jpg'));
    const scanning = { current: true };
    ctx.faceScanRunningRef = scanning;
    const waits: number[] = [];
    ctx.services!.sleep = async (ms) => {
      waits.push(ms);
      if (waits.length === 3) {
        scanning.current = false;
        w.items = w.items.map((r) => ({ ...r, person: '小雨' }));
      }
      if (waits.length > 3) throw new Error('still waiting after the scan ended');
      await yieldToTimers();
    };
    chat.script(freeAnswer('红裙女子回头'));
    await R.generateNames(ctx);
    expect(waits).toEqual([400, 400, 400]);
    expect(w.statuses[0]).toBe('人脸扫描马上就好，等它完成再命名，名字才能带上人名…');
    expect(w.analyzed[0].person).toBe('小雨');
    expect(w.items[0].suggested).toBe('小雨_红裙回头');
  });

  it('gives up after 180 s and names anyway', async () => {
    const { w, ctx } = fakeWindow(rows('/b/a.jpg'));
    ctx.faceScanRunningRef = { current: true };
    let t = 0;
    ctx.services!.now = () => t;
    // A wait that never gives up fails here at once rather than spinning the test run forever.
    ctx.services!.sleep = async (ms) => {
      t += ms;
      if (t > 200_000) throw new Error(`still waiting for the face scan after ${t} ms`);
      await yieldToTimers();
    };
    chat.script(freeAnswer('湖边木椅'));
    await R.generateNames(ctx);
    expect(t).toBe(180_000);
    expect(w.statuses.slice(0, 2)).toEqual(['人脸扫描马上就好，等它完成再命名，名字才能带上人名…', '人脸扫描超时，先命名（这批名字可能不带人名，识别完后重跑即可）']);
    expect(w.items[0].status).toBe('done');
  });
});

describe('place and time words, GPS', () => {
  it.each([
    ['two files of that day name the place', ['/b/西湖公园_20240501_01.jpg', '/b/西湖公园_20240501_02.jpg'], '', '西湖公园'],
    ['one file is not enough', ['/b/西湖公园_20240501_01.jpg'], '', ''],
    ['a GPS landmark wins', ['/b/西湖公园_20240501_01.jpg', '/b/西湖公园_20240501_02.jpg'], '雷峰塔', '雷峰塔'],
  ])('%s', async (_case, others, landmark, want) => {
    const { w, ctx } = fakeWindow(rows(...others, '/b/IMG_0003.jpg'));
    w.dates.set('/b/IMG_0003.jpg', new Date(2024, 4, 1, 18, 30));
    w.gps.set('/b/IMG_0003.jpg', { lat: 30.2, lon: 120.1 });
    w.landmark = landmark;
    chat.fallback = freeAnswer('湖边长椅');
    try {
      await R.generateNames(ctx);
    } finally {
      chat.fallback = { status: 599, body: 'script used up' };
    }
    const call = w.analyzed.find((a) => a.path === '/b/IMG_0003.jpg')!;
    expect(call.placeWord).toBe(want);
    expect(call.timeWord).toBe('黄昏');
    expect(w.items.at(-1)).toMatchObject({ gps: '杭州西湖', landmark, date: '2024-05-01' });
  });

  it('only JPEG and PNG files are looked up by GPS', async () => {
    const { w, ctx } = fakeWindow(rows('/b/a.HEIC', '/b/b.PNG', '/b/c.jpeg', '/b/d.mp4', '/b/e.pdf'));
    chat.fallback = freeAnswer('湖边长椅');
    try {
      await R.generateNames(ctx);
    } finally {
      chat.fallback = { status: 599, body: 'script used up' };
    }
    expect(w.gpsAsked).toEqual(['/b/b.PNG', '/b/c.jpeg']);
  });
});

describe('pairs', () => {
  it('the partner takes its main file’s proposal, region, date and time; or its error', async () => {
    for (const fails of [false, true]) {
      const { w, ctx } = fakeWindow(rows('/b/DSC_1.CR3', '/b/DSC_1.jpg'));
      w.dates.set('/b/DSC_1.CR3', new Date(2024, 4, 1, 10, 0));
      if (fails) previews.set('/b/DSC_1.CR3', new Error('RAW 预览失败'));
      else previews.delete('/b/DSC_1.CR3');
      chat.script(freeAnswer('湖边长椅'));
      await R.generateNames(ctx);
      const [main, partner] = w.items;
      expect(w.analyzed.map((a) => a.path)).toEqual(['/b/DSC_1.CR3']);
      if (fails) {
        expect(partner).toMatchObject({ status: 'error', error: 'RAW 预览失败' });
        expect(w.statuses.at(-1)).toBe('全部失败：RAW 预览失败');
      } else {
        expect(partner).toMatchObject({ suggested: main.suggested, gps: main.gps, date: '2024-05-01', ts: main.ts, status: 'done' });
        expect(w.progress.at(-2)).toEqual({ done: 2, total: 2, ok: 1, fail: 0 });
      }
    }
  });
});

describe('edits made while a run is in progress', () => {
  it('a typed name is kept and a removed row stays removed', async () => {
    const { w, ctx } = fakeWindow(rows('/b/a.jpg', '/b/b.jpg', '/b/c.jpg', '/b/d.jpg'));
    w.during.set('/b/c.jpg', () => {
      // Row a is already named and shown; d is not reached yet; b goes away.
      w.items = w.items.filter((r) => r.path !== '/b/b.jpg').map((r) => (r.path === '/b/a.jpg' || r.path === '/b/d.jpg' ? { ...r, suggested: `我改的${r.name}` } : r));
    });
    chat.script(...names.map((n, i) => freeAnswer(n, summaries[i])));
    await R.generateNames(ctx);
    expect(w.items.map((r) => [r.path, r.suggested, r.status])).toEqual([
      ['/b/a.jpg', '我改的a.jpg', 'done'],
      ['/b/c.jpg', names[2], 'done'],
      ['/b/d.jpg', '我改的d.jpg', 'done'],
    ]);
    expect(w.items[2].aiName).toBe(names[3]);
  });

  it.each([
    ['another folder', ['/other/x.jpg', '/other/y.jpg'], false],
    ['the same folder loaded again', ['/b/a.jpg', '/b/b.jpg', '/b/c.jpg'], true],
  ])('a batch replaced by %s is never written over; the run stops', async (_case, paths, bumpEpoch) => {
    const { w, ctx } = fakeWindow(rows('/b/a.jpg', '/b/b.jpg', '/b/c.jpg'));
    const fresh = rows(...paths);
    w.during.set('/b/b.jpg', () => {
      w.items = fresh;
      if (bumpEpoch) w.epoch++;
    });
    chat.script(freeAnswer('湖边木椅'), freeAnswer('溪上石桥'), freeAnswer('湖面木桥'));
    await R.generateNames(ctx);
    expect(w.items).toBe(fresh);
    expect(w.items.every((r) => r.status === 'pending' && r.suggested === '')).toBe(true);
    expect(w.analyzed.map((a) => a.path)).toEqual(['/b/a.jpg', '/b/b.jpg']);
    expect(w.progress.at(-1)).toBeNull();
    expect(w.idxs.at(-1)).toBeNull();
    expect(ctx.runningRef.current).toBe(false);
  });

  it('a second call while a run is in progress does nothing', async () => {
    const { w, ctx } = fakeWindow(rows('/b/a.jpg'));
    let second: Promise<void> | undefined;
    w.during.set('/b/a.jpg', () => {
      second = R.generateNames(ctx);
    });
    chat.script(freeAnswer('湖边木椅'));
    await R.generateNames(ctx);
    await second;
    expect(w.analyzed).toHaveLength(1);
  });
});

describe('unifyBatchNames', () => {
  const row = (name: string, suggested: string, summary: string, extra: Partial<FileItem> = {}): FileItem => ({
    ...rowFromSeed(seedOf(`/b/${name}`)),
    suggested,
    aiName: suggested,
    summary,
    status: 'done',
    ...extra,
  });
  const same = '小雨穿红裙站在湖边木栈道上，身后是一片开阔的湖面和远山。';
  const close = '小雨穿红裙站在湖边木栈道上，回头看向镜头，身后是湖面。';
  const other = '办公室白板上写满了季度目标和三条增长曲线。';

  it.each([
    ['same person and day, similar summaries', [row('a.jpg', '红裙湖边', same, { date: '2024-05-01' }), row('b.jpg', '木栈道回头', close, { date: '2024-05-01' })], ['红裙湖边', '红裙湖边'], 1],
    ['the day read from the file name', [row('x_20240501.jpg', '红裙湖边', same), row('y_20240501.jpg', '木栈道回头', close)], ['红裙湖边', '红裙湖边'], 1],
    ['different days', [row('a.jpg', '红裙湖边', same, { date: '2024-05-01' }), row('b.jpg', '木栈道回头', close, { date: '2024-05-02' })], ['红裙湖边', '木栈道回头'], 0],
    ['different people', [row('a.jpg', '红裙湖边', same, { date: '2024-05-01', person: '小雨' }), row('b.jpg', '木栈道回头', close, { date: '2024-05-01' })], ['红裙湖边', '木栈道回头'], 0],
    ['no date', [row('a.jpg', '红裙湖边', same), row('b.jpg', '木栈道回头', close)], ['红裙湖边', '木栈道回头'], 0],
    ['dissimilar summaries', [row('a.jpg', '红裙湖边', same, { date: '2024-05-01' }), row('b.jpg', '白板目标', other, { date: '2024-05-01' })], ['红裙湖边', '白板目标'], 0],
    ['a row not done', [row('a.jpg', '红裙湖边', same, { date: '2024-05-01' }), row('b.jpg', '木栈道回头', close, { date: '2024-05-01', status: 'error' })], ['红裙湖边', '木栈道回头'], 0],
    ['an empty summary is like nothing', [row('a.jpg', '红裙湖边', '', { date: '2024-05-01' }), row('b.jpg', '木栈道回头', '', { date: '2024-05-01' })], ['红裙湖边', '木栈道回头'], 0],
  ])('%s', (_case, list, want, count) => {
    const aiNames = list.map((r) => r.aiName);
    expect(R.unifyBatchNames(list, R.dateFromName)).toBe(count);
    expect(list.map((r) => r.suggested)).toEqual(want);
    expect(list.map((r) => r.aiName)).toEqual(aiNames);
  });

  it('clusters join the first member they resemble, not the best', () => {
    const list = [
      row('a.jpg', 'A', same, { date: '2024-05-01' }),
      row('b.jpg', 'B', other, { date: '2024-05-01' }),
      row('c.jpg', 'C', close, { date: '2024-05-01' }),
      row('d.jpg', 'D', other + '还有一台投影仪。', { date: '2024-05-01' }),
    ];
    expect(R.unifyBatchNames(list, R.dateFromName)).toBe(2);
    expect(list.map((r) => r.suggested)).toEqual(['A', 'B', 'A', 'B']);
  });

  it('two done photos of one scene end with one proposal after a run', async () => {
    const { w, ctx } = fakeWindow(rows('/b/a.jpg', '/b/b.jpg'));
    w.dates.set('/b/a.jpg', new Date(2024, 4, 1, 10));
    w.dates.set('/b/b.jpg', new Date(2024, 4, 1, 10, 5));
    chat.script(freeAnswer('红裙湖边', same), freeAnswer('木栈道回头', close));
    await R.generateNames(ctx);
    expect(w.items.map((r) => [r.suggested, r.aiName])).toEqual([['红裙湖边', '红裙湖边'], ['红裙湖边', '木栈道回头']]);
    expect(w.statuses.at(-1)).toBe('生成完成，检查一下，然后点「应用新名称」');
  });
});

describe('small rules', () => {
  it.each([
    [{ status: 'pending', suggested: '', name: 'a.jpg' }, true],
    [{ status: 'error', suggested: '海边', name: 'a.jpg' }, true],
    [{ status: 'done', suggested: '海边', name: 'a.jpg' }, false],
    [{ status: 'done', suggested: 'IMG_1', name: 'IMG_1.jpg' }, true],
    [{ status: 'done', suggested: 'IMG_1.JPG', name: 'IMG_1.jpg' }, true],
    [{ status: 'done', suggested: '西湖断桥散步_02', name: '20240501_西湖断桥散步.jpg' }, true],
    [{ status: 'done', suggested: '', name: 'a.jpg' }, false],
  ] as const)('isStillToName %j', (row, want) => {
    expect(R.isStillToName(row)).toBe(want);
  });

  it.each([
    ['IMG_20240501_0001.jpg', '2024-05-01'],
    ['西湖_2024-05-01.jpg', '2024-05-01'],
    ['2024_13_45.jpg', '2024-13-45'],
    ['1999-05-01.jpg', ''],
    ['IMG_0001.jpg', ''],
  ])('dateFromName %s', (name, want) => {
    expect(R.dateFromName(name)).toBe(want);
  });

  it('placeDateCounts: places in order of first appearance, days counted', () => {
    const counts = R.placeDateCounts([
      { name: '西湖公园_20240501_01.jpg' },
      { name: 'IMG_1.jpg' },
      { name: '凤凰古城_20240502.jpg' },
      { name: '西湖公园_20240501_02.jpg' },
      { name: '西湖公园散步.jpg' },
    ]);
    expect([...counts.keys()]).toEqual(['西湖公园', '凤凰古城']);
    expect([...counts.get('西湖公园')!]).toEqual([['2024-05-01', 2]]);
    expect([...counts.get('凤凰古城')!]).toEqual([['2024-05-02', 1]]);
  });

  it.each([
    [{ ok: 0, fail: 2, skipped: 0, first: 'x', unified: 0 }, '全部失败：x'],
    [{ ok: 1, fail: 1, skipped: 3, first: 'x', unified: 0, selected: 2 }, '完成 1 个，1 个失败（原因：x）（跳过已成功的 3 个）（重新生成所选 2 个）'],
    [{ ok: 0, fail: 0, skipped: 2, first: '', unified: 1 }, '这 2 个都已经生成过了，没有需要补的'],
    [{ ok: 0, fail: 0, skipped: 0, first: '', unified: 3 }, '同一场景的 3 个名字已自动统一（应用时会自动加序号区分）'],
    [{ ok: 0, fail: 0, skipped: 0, first: '', unified: 0 }, undefined],
  ])('runSummary %j', (counts, want) => {
    expect(R.runSummary(counts)).toBe(want);
  });
});
