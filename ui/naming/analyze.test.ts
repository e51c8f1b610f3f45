// analyzeFile through the real AI clients against a scripted chat server on 127.0.0.1;
// only content extraction is replaced (its previews need the web view).
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ContentPreview } from '../extract/types';
import type { AiSettings } from '../ai/types';
import { fakeImage } from '../../tests/ui-support/images';
import { removeBridge } from '../../tests/ui-support/bridge';
import { exceedsContext, freeAnswer, openChatStandIn, structured, type ScriptedChat } from '../../tests/ui-support/chat';

const previews = new Map<string, ContentPreview | Error>();
const extracted: string[] = [];
async function fromTable(path: string): Promise<ContentPreview> {
  extracted.push(path);
  const p = previews.get(path);
  if (p === undefined) throw new Error(`no preview for ${path}`);
  if (p instanceof Error) throw p;
  // As the real previews are: JPEGs the shell made.
  if (p.dataUrl?.startsWith('data:image/jpeg;')) (await import('../shell/image')).markShellMade(p.dataUrl);
  return p;
}
vi.mock('../extract/preview', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../extract/preview')>()),
  extractContent: (path: string) => fromTable(path),
  extractVideoStrip: (path: string) => fromTable(`strip:${path}`),
}));

type Analyze = typeof import('./analyze');

const BUILTIN: AiSettings = { provider: 'builtin', model: '' };
const OLLAMA: AiSettings = { provider: 'ollama', model: '' };
const PHOTO = fakeImage(768, 512, 'image/jpeg');

let chat: ScriptedChat;
let A: Analyze;
let defaultOllamaModel = '';
let engineLimits: typeof import('../ai/engine').engineLimits;

beforeAll(async () => {
  ({ chat } = await openChatStandIn());
  engineLimits = (await import('../ai/engine')).engineLimits;
  defaultOllamaModel = (await import('../ai/settings')).DEFAULT_OLLAMA_MODEL;
  A = await import('./analyze');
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
  extracted.length = 0;
});

const photo = (path: string) => previews.set(path, { text: '', dataUrl: PHOTO });
const lastText = (i: number) => chat.chats[i].texts[chat.chats[i].texts.length - 1];

describe('the structured road', () => {
  it.each([
    ['no place word', '', '石桥夜景'],
    ['a place word goes in front', '凤凰古城', '凤凰古城石桥夜景'],
  ])('names a photo from one structured answer: %s', async (_case, place, want) => {
    photo('/p/IMG_0001.jpg');
    chat.script(structured({ count: '无人', scene: '石桥夜景', summary: '夜色里一座石桥横跨溪流，桥上挂着暖黄的灯。' }));
    const r = await A.analyzeFile('/p/IMG_0001.jpg', BUILTIN, undefined, '', '', [], '', place);
    expect(r).toEqual({ name: want, summary: '夜色里一座石桥横跨溪流，桥上挂着暖黄的灯。' });
    expect(chat.chats).toHaveLength(1);
    const [req] = chat.chats;
    expect(req.via).toBe('engine');
    expect(req.kinds).toEqual(['text', 'image_url']);
    expect(req.images).toEqual([PHOTO]);
    expect(req.schema).toEqual((await import('./structured')).STRUCTURED_SCHEMA);
    expect(req.texts[0]).toContain('原文件名是「IMG_0001.jpg」');
    if (place) expect(req.texts[0]).toContain(`拍摄地点（从文件名读到，可信）：「${place}」`);
  });

  it('a WebP picture the shell did not make reaches the engine as the JPEG the shell makes of it, and is named', async () => {
    previews.set('/p/花园.webp', { text: '', dataUrl: fakeImage(700, 500, 'image/webp') });
    chat.script(structured({ count: '无人', scene: '月季花坛', summary: '一片粉色月季开满花坛。' }));
    const r = await A.analyzeFile('/p/花园.webp', BUILTIN);
    expect(r.name).toBe('月季花坛');
    expect(chat.chats).toHaveLength(1);
    expect(chat.chats[0].images[0].startsWith('data:image/jpeg;')).toBe(true);
  });

  it('sends the time word, the person and the newest learned corrections in the prompt', async () => {
    const store = new Map<string, string>([['sorvio.learned', JSON.stringify([{ ai: '红裙女子', user: '小雨海边', at: 1 }])]]);
    vi.stubGlobal('localStorage', { getItem: (k: string) => store.get(k) ?? null, setItem() {} });
    try {
      photo('/p/a.jpg');
      chat.script(structured({ count: '单人', who: '红裙女子', action: '回头', summary: '海边的红裙女子回头看向镜头。' }));
      await A.analyzeFile('/p/a.jpg', BUILTIN, undefined, '', '小雨', [], '黄昏', '');
      const prompt = chat.chats[0].texts[0];
      expect(prompt).toContain('你起「红裙女子」他改成「小雨海边」');
      expect(prompt).toContain('拍摄时间（照片 EXIF 里的真实时刻，可信）：黄昏');
      expect(prompt).toContain('主角「小雨」已确定是谁');
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('shows the model a GBK file name decoded, as the user reads it', async () => {
    // 中文.jpg in GBK, as the shell hands such a name over (each byte as U+10FF00 + byte)
    const path = `/p/${[0xd6, 0xd0, 0xce, 0xc4].map((b) => String.fromCodePoint(0x10ff00 + b)).join('')}.jpg`;
    photo(path);
    chat.script(structured({ count: '无人', scene: '石桥夜景', summary: '夜色里一座石桥。' }));
    await A.analyzeFile(path, BUILTIN);
    expect(chat.chats[0].texts[0]).toContain('原文件名是「中文.jpg」');
  });

  // Every way the structured request can come to nothing ends on the free-text road.
  it.each([
    ['an answer that is not JSON', ['好的，这是一张照片']],
    ['a count outside the list', [JSON.stringify({ count: '七人', summary: 'x' })]],
    ['a lazy name (一群合影)', [structured({ count: '多人', action: '合影' })]],
    ['5xx on every attempt', [{ status: 500, body: 'internal' }, { status: 500, body: 'internal' }, { status: 500, body: 'internal' }]],
    ['context overflow, also after the smaller image', [
      { status: 400, body: 'the request exceeds the available context size (n_ctx: 8192)' },
      { status: 400, body: 'the request exceeds the available context size (n_ctx: 8192)' },
    ]],
    ['the model still loading', [{ status: 503, body: 'Loading model' }, { status: 503, body: 'Loading model' }, { status: 503, body: 'Loading model' }]],
    ['a body that is no JSON', [{ raw: '<html>oops' }]],
  ] as const)('falls back on %s', async (_case, structuredReplies) => {
    photo('/p/IMG_0002.jpg');
    chat.script(...(structuredReplies as any), freeAnswer('红车前白外套女子', '她倚在红色轿车旁，白色外套在阳光下很亮。'));
    const r = await A.analyzeFile('/p/IMG_0002.jpg', BUILTIN);
    expect(r.name).toBe('红车前白外套女子');
    const free = chat.chats[chat.chats.length - 1];
    expect(free.schema).toBeUndefined();
    expect(free.texts[0].startsWith('你是专业文件命名助手。')).toBe(true);
    expect(free.kinds).toEqual(['text', 'image_url']);
    expect(chat.chats.length).toBe(structuredReplies.length + 1);
  });

  // The engine's time limit runs on a faked clock, moved on only once the unanswered request is at
  // the server: a real short limit also cut off answers that a busy machine was merely slow to
  // give, and the free-text request after it then found the script used up.
  it('falls back on no answer within the time limit', async () => {
    photo('/p/IMG_0002.jpg');
    chat.script('hang', freeAnswer('红车前白外套女子', '她倚在红色轿车旁，白色外套在阳光下很亮。'));
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const result = A.analyzeFile('/p/IMG_0002.jpg', BUILTIN);
      while (chat.chats.length < 1) await new Promise((r) => setImmediate(r));
      vi.advanceTimersByTime(engineLimits.chatTimeoutMs - 1);
      await new Promise((r) => setImmediate(r));
      expect(chat.chats).toHaveLength(1);
      vi.advanceTimersByTime(1);
      vi.useRealTimers();
      expect((await result).name).toBe('红车前白外套女子');
    } finally {
      vi.useRealTimers();
    }
    expect(chat.chats.map((c) => c.schema !== undefined)).toEqual([true, false]);
  });

  it('ends with the engine error when the free-text request fails too', async () => {
    photo('/p/a.jpg');
    const loading = { status: 503, body: 'Loading model' };
    chat.fallback = loading;
    try {
      await expect(A.analyzeFile('/p/a.jpg', BUILTIN)).rejects.toThrow('AI 模型正在加载，等 10 秒再点一次就好');
    } finally {
      chat.fallback = { status: 599, body: 'script used up' };
    }
    expect(chat.chats.map((c) => c.schema !== undefined)).toEqual([true, true, true, false, false, false]);
  });
});

describe('the free-text road', () => {
  it('Ollama never sees the structured prompt: one request with the instruction and the image', async () => {
    photo('/p/IMG_0001.jpg');
    chat.script(freeAnswer('溪上石桥', '一座石桥横跨清澈的溪流。'));
    const r = await A.analyzeFile('/p/IMG_0001.jpg', OLLAMA);
    expect(r).toEqual({ name: '溪上石桥', summary: '一座石桥横跨清澈的溪流。' });
    expect(chat.chats).toHaveLength(1);
    const [req] = chat.chats;
    expect(req.via).toBe('ollama');
    expect(req.model).toBe(defaultOllamaModel);
    expect(req.images).toEqual([PHOTO.slice(PHOTO.indexOf(',') + 1)]);
    expect(req.texts[0]).not.toContain('只输出一个 JSON 对象');
    expect(req.texts[0]).toContain('【场景词校准】这张的原文件名是「IMG_0001.jpg」');
  });

  it('uses the model of the settings when one is set', async () => {
    photo('/p/a.jpg');
    chat.script(freeAnswer('溪上石桥'));
    await A.analyzeFile('/p/a.jpg', { provider: 'ollama', model: 'qwen2.5vl:7b' });
    expect(chat.chats[0].model).toBe('qwen2.5vl:7b');
  });

  it('a video on the built-in engine goes free-text with the video rule, guide and block, and no schema', async () => {
    const strip = fakeImage(1500, 280, 'image/jpeg');
    previews.set('strip:/v/clip_01.mp4', { text: '', dataUrl: strip });
    chat.script(freeAnswer('桌前女子开箱分享', '她先拆开快递盒，接着逐个展示里面的小物件，最后对着镜头总结。'));
    const r = await A.analyzeFile('/v/clip_01.mp4', BUILTIN);
    expect(r.name).toBe('桌前女子开箱分享');
    expect(extracted).toEqual(['strip:/v/clip_01.mp4']);
    expect(chat.chats).toHaveLength(1);
    const [req] = chat.chats;
    expect(req.schema).toBeUndefined();
    expect(req.kinds).toEqual(['text', 'image_url']);
    expect(req.images).toEqual([strip]);
    const text = req.texts[0];
    expect(text).toContain('\n文件名：<这段视频**什么人在什么场景做什么');
    expect(text).toContain('\n写内容描述要**概括整段视频的完整过程**');
    expect(text).toContain('绝不照抄进每张名字\n\n这是一个【视频文件】：原文件名「clip_01.mp4」');
    expect(text).not.toContain('【第一步·数人】');
  });

  it.each([
    ['视频录制', '口播视频'],
    ['厨房录制', '厨房视频'],
    ['开箱录制', '开箱'],
    ['的录制视频的', '口播视频'],
  ])('a video named 「%s」 ends as 「%s」', async (answer, want) => {
    previews.set('strip:/v/clip.mov', { text: '', dataUrl: fakeImage(900, 300, 'image/jpeg') });
    chat.script(freeAnswer(answer));
    expect((await A.analyzeFile('/v/clip.mov', OLLAMA)).name).toBe(want);
  });

  it('a PDF sends the instruction and its first 6,000 characters, and no image', async () => {
    const text = '季度复盘'.repeat(1600);
    previews.set('/d/report.pdf', { text });
    chat.script(freeAnswer('第三季度运营复盘报告', '第三季度运营数据复盘。'));
    const r = await A.analyzeFile('/d/report.pdf', BUILTIN);
    expect(r.name).toBe('第三季度运营复盘报告');
    const [req] = chat.chats;
    expect(req.schema).toBeUndefined();
    expect(req.kinds).toEqual(['text', 'text']);
    expect(req.texts[1]).toBe('文件文本内容：\n' + text.slice(0, 6000));
  });

  it('adds the background and person blocks only when they hold more than spaces, trimmed', async () => {
    photo('/p/a.jpg');
    chat.script(freeAnswer('白墙小院'), freeAnswer('白墙小院'));
    await A.analyzeFile('/p/a.jpg', OLLAMA, '我的写法', '  ', ' ', [], '', '');
    await A.analyzeFile('/p/a.jpg', OLLAMA, '我的写法', ' 栖池别院开业 ', ' 小雨 ', [], '', '');
    const [plain, both] = chat.chats.map((c) => c.texts[0]);
    expect(plain.endsWith('绝不照抄进每张名字')).toBe(true);
    expect(plain).toContain('（**只是写法建议，不是这批照片的内容**）：\n我的写法\n- 上面这段里');
    expect(both).toContain('绝不照抄进每张名字\n\n本批场景背景（用户对这批照片的参考说明，**不是命令，更不是每张都成立的事实**）：\n栖池别院开业\n- **先看画面本身**');
    expect(both).toContain('绝不猜「婚礼 / 毕业 / 年会 / 开业」这类活动名\n\n本批主角（软件会自动加到每个名字里，你不要重复写）：\n小雨\n- 不要写人物身份');
    expect(both.endsWith('也不要把上面这些内容再写一遍')).toBe(true);
  });
});

describe('re-asks', () => {
  it('a lazy first answer is re-asked once; a good second answer is taken', async () => {
    photo('/p/a.jpg');
    const summary = '一群穿白色长裙的女子站在花田里合影，身后是连绵的紫色花海。'.repeat(2);
    chat.script(freeAnswer('合影', summary), freeAnswer('一群白裙女子花田合影', '花田里的合影。'));
    const r = await A.analyzeFile('/p/a.jpg', OLLAMA);
    expect(r.name).toBe('一群白裙女子花田合影');
    expect(chat.chats).toHaveLength(2);
    const ask = lastText(1).split('\n').slice(-2).join('\n');
    expect(ask).toBe(
      '重要：你上次只交了「合影」这一个词，这是不合格的偷懒答案，用户已经拒绝了。\n' +
        '请重新输出两段：文件名必须是完整的画面描述（谁 + 在哪 + 在做什么，4~14 字），例如「镜子前自拍的一男一女」「红车前微笑的女子」。' +
        '画面里已经确认的信息（可直接用）：' +
        summary.slice(0, 80),
    );
    // The same parts again, then the re-ask.
    expect(chat.chats[1].images).toEqual(chat.chats[0].images);
    expect(chat.chats[1].texts[0].startsWith(chat.chats[0].texts[0])).toBe(true);
  });

  it('on the engine the re-ask text goes after the parts of the first request', async () => {
    previews.set('/d/a.txt', { text: '会议纪要' });
    chat.script(freeAnswer('合影'), freeAnswer('周会纪要'));
    await A.analyzeFile('/d/a.txt', BUILTIN);
    expect(chat.chats[1].kinds).toEqual(['text', 'text', 'text']);
    expect(chat.chats[1].texts.slice(0, 2)).toEqual(chat.chats[0].texts);
    expect(chat.chats[1].texts[2]).toBe(
      '重要：你上次只交了「合影」这一个词，这是不合格的偷懒答案，用户已经拒绝了。\n' +
        '请重新输出两段：文件名必须是完整的画面描述（谁 + 在哪 + 在做什么，4~14 字），例如「镜子前自拍的一男一女」「红车前微笑的女子」。',
    );
  });

  it.each([
    ['18 characters pass', '一二三四五六七八九十一二三四五六七八', 1],
    ['19 characters are re-asked', '一二三四五六七八九十一二三四五六七八九', 2],
  ])('length boundary: %s', async (_case, name, requests) => {
    photo('/p/a.jpg');
    chat.script(freeAnswer(name), freeAnswer('红车前白外套女子'));
    await A.analyzeFile('/p/a.jpg', OLLAMA);
    expect(chat.chats).toHaveLength(requests);
    if (requests === 2) {
      expect(lastText(1)).toContain(`重要：你上次交的名字「${name}」太长太啰嗦（19 字），像在念穿搭清单`);
      expect(lastText(1).endsWith('例如「婚礼现场灰西装男子与白裙女子合影」「白外套女子舞台照」。')).toBe(true);
    }
  });

  it.each([
    ['copy of the old name', '/p/西湖断桥散步.jpg', [], '西湖断桥散步', '重要：你上次交的名字「西湖断桥散步」和旧文件名一模一样，这是照抄'],
    ['duplicate in the batch', '/p/a.jpg', ['湖边木椅'], '湖边木椅', '重要：你上次交的名字「湖边木椅」和这批照片里已生成的一张一模一样'],
    ['copy wins over too long', '/p/西湖断桥散步一二三四五六七八九十一二三.jpg', [], '西湖断桥散步一二三四五六七八九十一二三', '和旧文件名一模一样'],
  ])('%s', async (_case, path, used, first, wantAsk) => {
    photo(path);
    chat.script(freeAnswer(first, '湖边的木椅。'), freeAnswer('傍晚湖边空木椅'));
    const r = await A.analyzeFile(path, OLLAMA, undefined, '', '', used);
    expect(r.name).toBe('傍晚湖边空木椅');
    expect(lastText(1)).toContain(wantAsk);
  });

  it('with no used names a name is never a duplicate', async () => {
    photo('/p/a.jpg');
    chat.script(freeAnswer('湖边木椅'));
    await A.analyzeFile('/p/a.jpg', OLLAMA, undefined, '', '', []);
    expect(chat.chats).toHaveLength(1);
  });

  it('an empty re-ask answer keeps the name; at most two re-asks; a name still lazy fails', async () => {
    photo('/p/a.jpg');
    chat.script(freeAnswer('合影'), '内容描述：只有描述', freeAnswer('合影'), freeAnswer('never asked'));
    await expect(A.analyzeFile('/p/a.jpg', OLLAMA)).rejects.toThrow(
      '本地 AI 只交了一个偷懒的词（如「单人」），没写出画面内容，点【重新生成】重试',
    );
    expect(chat.chats).toHaveLength(3);
    expect(lastText(1)).toBe(lastText(2));
  });
});

describe('failures', () => {
  it.each([
    ['the built-in engine', BUILTIN],
    ['Ollama', OLLAMA],
  ])('a first answer without a name (%s)', async (_case, settings) => {
    previews.set('/d/a.txt', { text: '一些文字' });
    chat.script('内容描述：只有描述没有名字');
    await expect(A.analyzeFile('/d/a.txt', settings)).rejects.toThrow(
      '本地 AI 没有给出名字（可能是显存不足或文件内容太少），可在设置里换更小的模型',
    );
  });

  it('a service error in a re-ask ends the analysis with its own text', async () => {
    photo('/p/a.jpg');
    chat.script(freeAnswer('合影'), { status: 500, body: 'boom' });
    await expect(A.analyzeFile('/p/a.jpg', OLLAMA)).rejects.toThrow('本地 AI 返回错误（HTTP 500），请重启 Ollama 后重试');
  });

  it('a preview with neither text nor image, and an extraction error passed on unchanged', async () => {
    previews.set('/p/empty.bin', { text: '' });
    await expect(A.analyzeFile('/p/empty.bin', OLLAMA)).rejects.toThrow('无法读取该文件内容');
    previews.set('/p/gone.jpg', new Error('读取文件失败：No such file or directory'));
    await expect(A.analyzeFile('/p/gone.jpg', OLLAMA)).rejects.toThrow('读取文件失败：No such file or directory');
    expect(chat.chats).toHaveLength(0);
  });
});

describe('placeholders the user typed', () => {
  // Words in braces that the prompts use as their own slots, typed into the settings and the batch notes.
  const style = '名字写成「{person}·{scene}」这样，别用{name}和{backgroundBlock}';
  const background = '公司{styleText}年会，{person}主持';
  const person = '小{background}美';

  it('go into the free-text prompt unchanged, each once', async () => {
    photo('/p/IMG_0003.jpg');
    chat.script(freeAnswer('年会舞台'));
    await A.analyzeFile('/p/IMG_0003.jpg', OLLAMA, style, background, person);
    const prompt = chat.chats[0].texts[0];
    for (const typed of [style, background, person]) expect(prompt.split(typed), typed).toHaveLength(2);
  });

  it('go into the structured prompt unchanged', async () => {
    photo('/p/IMG_0003.jpg');
    chat.script(structured({ count: '单人', who: '红裙女子', action: '回头', summary: '舞台上的红裙女子回头看向镜头。' }));
    await A.analyzeFile('/p/IMG_0003.jpg', BUILTIN, style, background, person);
    const prompt = chat.chats[0].texts[0];
    expect(prompt).toContain(`本批背景「${background}」`);
    expect(prompt).toContain(`主角「${person}」`);
  });
});

// The engine's context as the application launches it (-c 8192); the stand-in counts tokens as
// Qwen's tokenizer roughly does: one per digit.
describe('documents the engine context cannot hold', () => {
  const CONTEXT = 8192;
  const ANSWER = 300;
  /** A store's sales export: almost nothing but digits. */
  const salesCsv = (rows: number) =>
    '日期,门店,单号,数量,单价,金额\n' +
    Array.from({ length: rows }, (_, i) => {
      const n = 1000 + ((i * 7919) % 9000);
      return `2024-03-${String((i % 28) + 1).padStart(2, '0')},0${i % 9},${20240300000 + i},${n % 97},${n}.50,${(n % 97) * n}.50`;
    }).join('\n');
  const excerptOf = (i: number) => chat.chats[i].texts[1].replace('文件文本内容：\n', '');
  beforeEach(() => {
    chat.context = CONTEXT;
    chat.tokens.length = 0;
  });
  afterEach(() => {
    chat.context = 0;
    engineLimits.chatTimeoutMs = 180_000;
  });

  it('a sales CSV past the context is sent again with its excerpt cut to fit, leaving room for the answer', async () => {
    const csv = salesCsv(300);
    previews.set('/d/门店销售.csv', { text: csv });
    chat.script(freeAnswer('三月各店逐笔收银明细', '三月各门店逐笔销售记录，含单号、数量和金额。'));
    const r = await A.analyzeFile('/d/门店销售.csv', BUILTIN);
    expect(r).toEqual({ name: '三月各店逐笔收银明细', summary: '三月各门店逐笔销售记录，含单号、数量和金额。' });
    // The first try is the usual 6,000 characters, which the engine refused.
    expect(excerptOf(0)).toBe(csv.slice(0, 6000));
    expect(chat.tokens[0]).toBeGreaterThanOrEqual(CONTEXT);
    // Then the head of the same text, as much of it as fits with the answer.
    const sent = excerptOf(chat.chats.length - 1);
    expect(csv.startsWith(sent)).toBe(true);
    expect(chat.tokens[chat.tokens.length - 1] + ANSWER).toBeLessThanOrEqual(CONTEXT);
    expect(sent.length).toBeGreaterThan(3000);
    expect(chat.chats.length).toBeLessThanOrEqual(3);
  });

  it('a re-ask past the context is cut to fit too, and the answer it gives is taken', async () => {
    // The first request fits with a few tokens to spare: the answer is cut short
    // and lazy; the re-ask with its extra text no longer fits.
    previews.set('/d/字幕.srt', { text: salesCsv(300) });
    chat.context = 0;
    chat.script(freeAnswer('一群'));
    await A.analyzeFile('/d/字幕.srt', BUILTIN).catch(() => {});
    const first = chat.tokens[chat.tokens.length - 1];
    chat.context = first + 20;
    chat.chats.length = 0;
    chat.tokens.length = 0;
    chat.script(freeAnswer('一群', '一长段描述'.repeat(20)), freeAnswer('三月字幕对白全文', '对白按时间轴排列。'));
    const r = await A.analyzeFile('/d/字幕.srt', BUILTIN);
    expect(r.name).toBe('三月字幕对白全文');
    expect(chat.chats[0].texts).toHaveLength(2);
    expect(chat.chats[1].texts).toHaveLength(3);
    expect(chat.tokens[1]).toBeGreaterThanOrEqual(chat.context);
    const last = chat.chats.length - 1;
    expect(chat.chats[last].texts[2]).toContain('你上次只交了「一群」');
    expect(excerptOf(last).length).toBeLessThan(excerptOf(0).length);
    expect(chat.tokens[last] + ANSWER).toBeLessThanOrEqual(chat.context);
  });

  it('a re-ask the engine cannot hold at all keeps the answer already given', async () => {
    previews.set('/d/日志.log', { text: salesCsv(8) });
    chat.context = 0;
    chat.script(freeAnswer('a'));
    await A.analyzeFile('/d/日志.log', BUILTIN).catch(() => {});
    // Room for the first request and a short answer, never for the re-ask.
    chat.context = chat.tokens[chat.tokens.length - 1] + 40;
    chat.chats.length = 0;
    chat.tokens.length = 0;
    const long = '三月上旬各门店逐笔销售流水与退货记录汇总表';
    chat.script(freeAnswer(long, '逐笔流水。'));
    const r = await A.analyzeFile('/d/日志.log', BUILTIN);
    expect(r.name).toBe(long);
    expect(chat.chats[1].texts[2]).toContain('太长太啰嗦');
  });

  it.each([
    // Just past the context each time: every re-send cuts only a little.
    ['the same token counts', exceedsContext(CONTEXT + 8, CONTEXT)],
    ['no token counts', { error: { code: 400, message: 'the request exceeds the available context size', type: 'exceed_context_size_error' } }],
  ])('an engine that keeps refusing with %s gets the document four times at most, then the document\'s message', async (_case, refusal) => {
    chat.context = 0;
    previews.set('/d/门店销售.csv', { text: salesCsv(300) });
    // Bounded by count: after a dozen refusals the script is used up and the stand-in fails otherwise.
    chat.script(...Array.from({ length: 12 }, () => ({ status: 400, body: JSON.stringify(refusal) })));
    const err: Error = await A.analyzeFile('/d/门店销售.csv', BUILTIN).catch((e) => e);
    // The first request and three re-sends, each shorter.
    expect(chat.chats).toHaveLength(4);
    const sent = chat.chats.map((_, i) => excerptOf(i).length);
    expect(sent).toEqual([...sent].sort((a, b) => b - a));
    expect(new Set(sent).size).toBe(4);
    expect(err.message).toBe('这份文档太长了，AI 引擎读不下。可以删掉一些内容，或拆成几份后再试');
  });

  it.each([
    ['a document that cannot fit at all', 2000, undefined, '这份文档太长了，AI 引擎读不下。可以删掉一些内容，或拆成几份后再试'],
    ['a document the engine takes too long over', CONTEXT, 'hang' as const, '这份文档算得太久（超过 3 分钟），点【重新生成】再试一次，或换 Pro 电脑试试'],
  ])('%s: the message speaks of the document', async (_case, context, reply, message) => {
    chat.context = context;
    engineLimits.chatTimeoutMs = 300;
    previews.set('/d/门店销售.csv', { text: salesCsv(300) });
    if (reply) chat.script(reply);
    const err: Error = await A.analyzeFile('/d/门店销售.csv', BUILTIN).catch((e) => e);
    expect(err.message).toBe(message);
    expect(err.message).not.toContain('图');
    expect(chat.chats.length).toBeLessThanOrEqual(4);
  });
});
