import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatPart, EngineInfo } from './types';
import { closedPort, sendText, startServer, type TestServer } from '../../tests/ui-support/http';
import { engineInfo } from '../../tests/ui-support/engine';
import { describeImage, fakeCodec, fakeImage } from '../../tests/ui-support/images';
import { installBridge, removeBridge, type FakeBridge } from '../../tests/ui-support/bridge';

type EngineModule = typeof import('./engine');
/** The shell's image module the engine of `loadEngine` sees. */
let shellImage: typeof import('../shell/image');

const INSTALLED = engineInfo();

/** Fresh modules, so IS_DESKTOP and the pending start are read anew. */
async function loadEngine(): Promise<EngineModule> {
  vi.resetModules();
  const image = await import('./image');
  image.setImageCodec(fakeCodec);
  shellImage = await import('../shell/image');
  return import('./engine');
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

afterEach(() => removeBridge());

describe('outside the desktop shell', () => {
  it('reports no engine and refuses what needs the shell', async () => {
    removeBridge();
    const engine = await loadEngine();
    expect(engine.IS_DESKTOP).toBe(false);
    expect(await engine.engineInfo()).toEqual(engine.ENGINE_INFO_DEFAULT);
    expect(engine.ENGINE_INFO_DEFAULT.supported).toBe(false);
    await expect(engine.startEngine()).rejects.toThrow('内置 AI 只在桌面版可用');
    await expect(engine.downloadModels(() => {})).rejects.toThrow('内置 AI 只在桌面版可用');
    await expect(engine.downloadEngineRuntime(() => {})).rejects.toThrow('内置 AI 只在桌面版可用');
    const missing = 'AI 引擎还没装好：回到设置里点「下载 AI 模型」，会连引擎一起装好';
    await expect(engine.ensureEngine()).rejects.toThrow(missing);
    await expect(engine.engineChatRaw([{ type: 'text', text: 'x' }])).rejects.toThrow(missing);
  });
});

describe('engineInfo', () => {
  it('returns the record, and the default when the command fails', async () => {
    const bridge = installBridge({ engine_info: () => ({ ...INSTALLED, running: true, port: 4242 }) });
    const engine = await loadEngine();
    expect(await engine.engineInfo()).toEqual({ ...INSTALLED, running: true, port: 4242 });
    bridge.commands.engine_info = () => {
      throw 'boom';
    };
    expect(await engine.engineInfo()).toEqual(engine.ENGINE_INFO_DEFAULT);
  });
});

describe('ensureEngine and the single-flight start', () => {
  let bridge: FakeBridge;
  let engine: EngineModule;
  beforeEach(async () => {
    bridge = installBridge({ engine_info: () => INSTALLED });
    engine = await loadEngine();
  });

  it('shares one engine_start between overlapping callers, and starts anew after it settled', async () => {
    const first = deferred<EngineInfo>();
    bridge.commands.engine_start = () => first.promise;
    const a = engine.ensureEngine();
    const b = engine.ensureEngine();
    const c = engine.startEngine();
    await vi.waitFor(() => expect(bridge.calls.filter((x) => x.cmd === 'engine_start')).toHaveLength(1));
    first.resolve({ ...INSTALLED, running: true, port: 5000 });
    const [ra, rb, rc] = await Promise.all([a, b, c]);
    expect(ra).toEqual(rb);
    expect(rc.port).toBe(5000);
    expect(bridge.calls.filter((x) => x.cmd === 'engine_start')).toHaveLength(1);

    bridge.commands.engine_start = () => ({ ...INSTALLED, running: true, port: 5001 });
    expect((await engine.ensureEngine()).port).toBe(5001);
    expect(bridge.calls.filter((x) => x.cmd === 'engine_start')).toHaveLength(2);
  });

  it('gives every caller of one flight the same rejection, then allows a new flight', async () => {
    const flight = deferred<EngineInfo>();
    bridge.commands.engine_start = () => flight.promise;
    const a = engine.startEngine();
    const b = engine.startEngine();
    flight.reject('运行时取消了任务');
    await expect(a).rejects.toBe('运行时取消了任务');
    await expect(b).rejects.toBe('运行时取消了任务');
    bridge.commands.engine_start = () => ({ ...INSTALLED, running: true, port: 7 });
    expect((await engine.startEngine()).port).toBe(7);
  });

  it.each([
    ['engine missing', { engineOk: false }, undefined, 'AI 引擎还没装好：回到设置里点「下载 AI 模型」，会连引擎一起装好'],
    ['models missing', { modelReady: false }, undefined, 'AI 模型还没下载：点「下载 AI 模型」就好，只需下这一次'],
    ['launch failed with a text', {}, { error: '引擎启动失败：端口都被占用了' }, '引擎启动失败：端口都被占用了'],
    ['launch gave no server', {}, { running: false }, 'AI 引擎没能启动，请重启电脑后再试'],
  ])('%s', async (_name, info, started, message) => {
    bridge.commands.engine_info = () => ({ ...INSTALLED, ...info });
    bridge.commands.engine_start = () => ({ ...INSTALLED, ...started });
    await expect(engine.ensureEngine()).rejects.toThrow(message);
    if (!started) expect(bridge.calls.some((x) => x.cmd === 'engine_start')).toBe(false);
  });

  it('does not start a running engine', async () => {
    bridge.commands.engine_info = () => ({ ...INSTALLED, running: true, port: 9 });
    expect((await engine.ensureEngine()).port).toBe(9);
    expect(bridge.calls.map((x) => x.cmd)).toEqual(['engine_info']);
  });
});

describe('downloads', () => {
  it('passes model progress through, stops after a failed first file and removes the listener', async () => {
    const bridge = installBridge();
    bridge.commands.model_download = async ({ which }) => {
      bridge.emit('model-progress', { which, downloaded: 1, total: 10, percent: 10 });
      bridge.emit('engine-progress', { which: 'engine', downloaded: 1, total: 1, percent: 100 });
      if (which === 'main') throw '下载服务器返回 404';
    };
    const engine = await loadEngine();
    const seen: unknown[] = [];
    const failure = await engine.downloadModels((p) => seen.push(p)).catch((e) => e);
    expect(failure).toBe('下载服务器返回 404');
    expect(bridge.calls).toEqual([{ cmd: 'model_download', args: { which: 'main' } }]);
    expect(seen).toEqual([{ which: 'main', downloaded: 1, total: 10, percent: 10 }]);
    expect(bridge.listenerCount()).toBe(0);
  });

  it('downloads main, then mmproj, with the listener in place before the first command', async () => {
    const bridge = installBridge();
    bridge.commands.model_download = async ({ which }) => {
      expect(bridge.listenerCount('model-progress')).toBe(1);
      bridge.emit('model-progress', { which, downloaded: 5, total: 5, percent: 100 });
      return null;
    };
    const engine = await loadEngine();
    const seen: string[] = [];
    await engine.downloadModels((p) => seen.push(p.which));
    expect(seen).toEqual(['main', 'mmproj']);
    expect(bridge.calls.map((c) => c.args.which)).toEqual(['main', 'mmproj']);
    expect(bridge.listenerCount()).toBe(0);
  });

  it('downloads the engine package with "engine-progress" and passes its rejection text on', async () => {
    const bridge = installBridge();
    bridge.commands.engine_download = async () => {
      bridge.emit('engine-progress', { which: 'engine', downloaded: 3, total: 6, percent: 50 });
      throw '引擎包校验失败';
    };
    const engine = await loadEngine();
    const seen: number[] = [];
    await expect(engine.downloadEngineRuntime((p) => seen.push(p.percent))).rejects.toBe('引擎包校验失败');
    expect(seen).toEqual([50]);
    expect(bridge.listenerCount()).toBe(0);
  });
});

describe('isContextOverflow', () => {
  it.each([
    ['the request exceeds context size', true],
    ['Context Window is full', true],
    ['prompt is too long (N_CTX = 4096)', true],
    ['TOO MANY TOKENS', true],
    ['model not loaded', false],
    ['', false],
  ])('%j → %s', async (text, expected) => {
    const { isContextOverflow } = await import('./engine');
    expect(isContextOverflow(text)).toBe(expected);
  });
});

describe('chat with the engine server', () => {
  let server: TestServer;
  let script: { status: number; body: string }[];
  let engine: EngineModule;
  const schema = { type: 'object', properties: { count: { enum: ['单人'] } } };
  const big = fakeImage(2000, 1000);
  // The naming previews the engine is given are the shell's own pictures.
  const parts = (url?: string, shellMade = true): ChatPart[] => [
    { type: 'text', text: '给这张照片起名' },
    ...(url ? [{ type: 'image_url' as const, image_url: { url: shellMade ? shellImage.markShellMade(url) : url } }] : []),
  ];
  const imagesSent = () => server.requests.map((r) => describeImage(r.json.messages[0].content[1].image_url.url));
  const ok = (content: unknown) => ({ status: 200, body: JSON.stringify({ choices: [{ message: { content } }] }) });

  beforeAll(async () => {
    server = await startServer();
    server.handler = (_req, res) => {
      const next = script.shift() ?? { status: 599, body: 'script ran out' };
      sendText(res, next.status, next.body);
    };
  });
  afterAll(() => server.close());
  beforeEach(async () => {
    server.requests.length = 0;
    script = [];
    installBridge({ engine_info: () => ({ ...INSTALLED, running: true, port: server.port }) });
    engine = await loadEngine();
  });

  it('sends the request the server expects and returns the answer', async () => {
    script = [ok('海边的两个人')];
    expect(await engine.engineChatRaw(parts(big), schema)).toBe('海边的两个人');
    const [req] = server.requests;
    expect(req.method).toBe('POST');
    expect(req.path).toBe('/v1/chat/completions');
    expect(req.headers['content-type']).toBe('application/json');
    expect(Object.keys(req.json)).toEqual(['model', 'messages', 'temperature', 'max_tokens', 'stream', 'cache_prompt', 'json_schema']);
    expect(req.json).toEqual({
      model: 'local',
      messages: [{ role: 'user', content: parts(big) }],
      temperature: 0.2,
      max_tokens: 300,
      stream: false,
      cache_prompt: false,
      json_schema: schema,
    });
  });

  it('re-sends a context overflow once at 640 px without the schema', async () => {
    script = [{ status: 400, body: '{"error":"prompt exceeds n_ctx"}' }, ok('缩小后成功')];
    expect(await engine.engineChatRaw(parts(big), schema)).toBe('缩小后成功');
    expect(server.requests).toHaveLength(2);
    expect(server.requests[0].json.json_schema).toEqual(schema);
    expect('json_schema' in server.requests[1].json).toBe(false);
    expect(imagesSent()).toEqual(['2000x1000', '640x320@0.8']);
  });

  it.each([
    {
      name: 'overflow with an image already small: no re-send',
      image: fakeImage(640, 480),
      answers: [{ status: 400, body: 'context size exceeded' }],
      images: ['640x480'],
      message: '这张图太大了，AI 引擎处理不下。请换小一点的图，或先用别的软件压缩后再试',
    },
    {
      name: '500 three times: 640 then 384 px, quoting the first body',
      image: big,
      answers: [
        { status: 500, body: 'A'.repeat(50) + '第一次失败的详细说明' + 'B'.repeat(20) },
        { status: 500, body: 'second' },
        { status: 502, body: 'third' },
      ],
      images: ['2000x1000', '640x320@0.8', '384x192@0.8'],
      message: 'AI 引擎返回错误（HTTP 502）：' + 'A'.repeat(50) + '第一次失败的详细说明',
    },
    {
      name: '503 without an image: one request',
      image: undefined,
      answers: [{ status: 503, body: 'loading model' }],
      images: [],
      message: 'AI 模型正在加载，等 10 秒再点一次就好',
    },
    {
      name: '500 with an image that cannot be made smaller: not retried',
      image: fakeImage(300, 200),
      answers: [{ status: 500, body: '' }],
      images: ['300x200'],
      message: 'AI 引擎返回错误（HTTP 500）',
    },
    {
      name: 'overflow, then 5xx: retried from the caller image, message from the 400 text',
      image: big,
      answers: [
        { status: 400, body: 'too many tokens' },
        { status: 500, body: 'crash' },
        { status: 400, body: 'too many tokens' },
        { status: 500, body: 'crash' },
        { status: 400, body: 'too many tokens' },
        { status: 500, body: 'crash' },
      ],
      images: ['2000x1000', '640x320@0.8', '640x320@0.8', '640x320@0.8', '384x192@0.8', '640x320@0.8'],
      message: '这张图太大了，AI 引擎处理不下。请换小一点的图，或先用别的软件压缩后再试',
    },
    {
      name: 'an OpenAI-style error body: its message, not its JSON',
      image: big,
      answers: [{ status: 400, body: '{"error":{"code":400,"message":"Failed to load image or audio file","type":"invalid_request_error"}}' }],
      images: ['2000x1000'],
      message: /^AI 引擎返回错误（HTTP 400）：Failed to load image or audio file$/,
    },
    {
      name: 'a 400 that is not an overflow: no retry, quoted',
      image: big,
      answers: [{ status: 400, body: 'bad grammar' }],
      images: ['2000x1000'],
      message: 'AI 引擎返回错误（HTTP 400）：bad grammar',
    },
  ])('$name', async ({ image, answers, images, message }) => {
    script = [...answers];
    await expect(engine.engineChatRaw(parts(image), schema)).rejects.toThrow(message);
    expect(server.requests).toHaveLength(answers.length);
    if (image) expect(imagesSent()).toEqual(images);
    expect(server.requests.length).toBeLessThanOrEqual(6);
  });

  it.each(['image/webp', 'image/gif', 'image/bmp', 'image/png', 'image/jpeg'])('a %s picture the shell did not make goes to the server as the JPEG the shell makes of it', async (type) => {
    script = [ok('好')];
    const mine = parts(fakeImage(500, 400, type), false);
    await engine.engineChatRaw(mine, schema);
    const url: string = server.requests[0].json.messages[0].content[1].image_url.url;
    expect(url.slice(0, url.indexOf(','))).toBe('data:image/jpeg;base64');
    expect(describeImage(url)).toBe('500x400@0.85');
    expect(mine).toEqual(parts(fakeImage(500, 400, type), false));
  });

  it('a request past the context fails with the token counts the server gave', async () => {
    const body = JSON.stringify({
      error: {
        code: 400,
        message: 'request (9330 tokens) exceeds the available context size (8192 tokens), try increasing it',
        type: 'exceed_context_size_error',
        n_prompt_tokens: 9330,
        n_ctx: 8192,
      },
    });
    script = [{ status: 400, body }];
    const err = await engine.engineChatRaw(parts()).catch((e) => e);
    expect(err).toBeInstanceOf(engine.EngineOverflowError);
    expect([err.message, err.promptTokens, err.contextTokens, err.answerTokens]).toEqual([
      '这张图太大了，AI 引擎处理不下。请换小一点的图，或先用别的软件压缩后再试',
      9330,
      8192,
      300,
    ]);
    expect(server.requests).toHaveLength(1);
    // Only the words, as older servers send them.
    expect(engine.overflowCounts('request (9330 tokens) exceeds the available context size (8192 tokens)')).toEqual({
      promptTokens: 9330,
      contextTokens: 8192,
    });
  });

  it('keeps the caller parts unchanged', async () => {
    script = [{ status: 500, body: 'x' }, ok('好')];
    const mine = parts(big);
    await engine.engineChatRaw(mine, schema);
    expect(mine).toEqual(parts(big));
  });

  it.each([
    ['no choices', { status: 200, body: '{"id":"x"}' }, ''],
    ['empty choices', { status: 200, body: '{"choices":[]}' }, ''],
    ['null content', ok(null), ''],
  ])('a 2xx answer with %s gives ""', async (_n, answer, expected) => {
    script = [answer];
    expect(await engine.engineChatRaw(parts())).toBe(expected);
  });

  it('a 2xx answer that is not JSON fails with the parse message', async () => {
    script = [{ status: 200, body: '<html>' }];
    await expect(engine.engineChatRaw(parts())).rejects.toThrow('AI 引擎返回内容无法解析，请重启灵序坊再试');
  });

  it('a server that does not answer in time fails with the time-out message, not retried', async () => {
    engine.engineLimits.chatTimeoutMs = 150;
    server.handler = () => new Promise<void>(() => {});
    try {
      await expect(engine.engineChatRaw(parts(big))).rejects.toThrow('这张图算得太久（超过 3 分钟），换小一点的图或换 Pro 电脑试试');
      expect(server.requests).toHaveLength(1);
    } finally {
      server.handler = (_req, res) => {
        const next = script.shift() ?? { status: 599, body: 'script ran out' };
        sendText(res, next.status, next.body);
      };
    }
  });

  it('a refused connection fails with the no-response message', async () => {
    const port = await closedPort();
    installBridge({ engine_info: () => ({ ...INSTALLED, running: true, port }) });
    engine = await loadEngine();
    await expect(engine.engineChatRaw(parts(big))).rejects.toThrow('AI 引擎没响应了，请重启灵序坊再试');
  });

  it('an overflow re-send that cannot connect fails with the web view error itself', async () => {
    server.handler = (_req, res) => {
      if (server.requests.length === 1) sendText(res, 400, 'n_ctx');
      else res.destroy();
    };
    try {
      const err = await engine.engineChatRaw(parts(big), schema).catch((e) => e);
      expect(err).toBeInstanceOf(Error);
      expect(err.message).not.toBe('AI 引擎没响应了，请重启灵序坊再试');
      expect(server.requests).toHaveLength(2);
    } finally {
      server.handler = (_req, res) => {
        const next = script.shift() ?? { status: 599, body: 'script ran out' };
        sendText(res, next.status, next.body);
      };
    }
  });

  it('postEngineChat returns non-2xx answers with their body', async () => {
    script = [{ status: 418, body: '我是茶壶' }];
    expect(await engine.postEngineChat(server.port, parts())).toEqual({ status: 418, text: '我是茶壶' });
  });
});
