import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AiSettings, EngineInfo, OllamaPullProgress } from './types';
import { closedPort, sendJson, sendText, startServer, type Handler, type TestServer } from '../../tests/ui-support/http';
import { installBridge, removeBridge } from '../../tests/ui-support/bridge';
import { engineInfo } from '../../tests/ui-support/engine';

type Connection = typeof import('./connection');

let ollama: TestServer;
let cloud: TestServer;
let c: Connection;

async function load(env: { ollama: string; cloud: string }): Promise<Connection> {
  vi.stubEnv('VITE_OLLAMA_BASE_URL', env.ollama);
  vi.stubEnv('VITE_OPENAI_BASE_URL', `${env.cloud}/v1`);
  vi.stubEnv('VITE_GEMINI_API_ORIGIN', env.cloud);
  vi.resetModules();
  return import('./connection');
}

beforeAll(async () => {
  [ollama, cloud] = await Promise.all([startServer(), startServer()]);
  ollama.handler = (req, res) => {
    if (req.path === '/api/tags') sendJson(res, 200, { models: [{ name: 'qwen2.5vl:3b' }] });
    else sendText(res, 404, '');
  };
  cloud.handler = (req, res) => {
    const probe = JSON.stringify(req.json ?? {}).includes('只回复两个字：正常');
    if (req.path.startsWith('/v1beta/')) {
      if (!req.path.endsWith('key=good')) return sendJson(res, 400, { error: { message: 'API key not valid' } });
      return sendJson(res, 200, { candidates: [{ content: { parts: [{ text: probe ? '正常' : '?' }] } }] });
    }
    if (req.headers.authorization !== 'Bearer good') return sendJson(res, 401, { error: { message: 'bad key' } });
    sendJson(res, 200, { choices: [{ message: { content: probe ? '正常' : '?' } }] });
  };
});
afterAll(async () => {
  vi.unstubAllEnvs();
  await Promise.all([ollama.close(), cloud.close()]);
});
afterEach(() => removeBridge());

describe('testConnection', () => {
  beforeEach(async () => {
    c = await load({ ollama: ollama.url, cloud: cloud.url });
  });

  const engine = (info: Partial<EngineInfo>) => engineInfo({ modelBytes: 1, modelHave: 1, ...info });

  it.each([
    ['engine missing', engine({ engineOk: false, modelReady: false }), 'AI 引擎还没装好：点「下载 AI 模型」，会连引擎一起装好'],
    ['models missing', engine({ modelReady: false }), 'AI 模型还没下载：点「下载 AI 模型」就好'],
    ['installed but stopped', engine({}), 'AI 引擎没在运行（点一次生成会自动拉起）'],
  ])('builtin, %s', async (_n, info, expected) => {
    installBridge({ engine_info: () => info });
    c = await load({ ollama: ollama.url, cloud: cloud.url });
    expect(await c.testConnection({ provider: 'builtin', model: '' })).toBe(expected);
  });

  it('builtin, running: succeeds only when the chat the naming run sends succeeds', async () => {
    const llama = await startServer();
    try {
      const answers: Record<string, Handler> = {
        '': (_req, res) => sendJson(res, 200, { choices: [{ message: { content: '正常' } }] }),
        'AI 引擎返回错误（HTTP 500）：internal error': (_req, res) => sendText(res, 500, 'internal error'),
        'AI 模型正在加载，等 10 秒再点一次就好': (_req, res) => sendText(res, 503, 'Loading model'),
      };
      for (const [expected, handler] of Object.entries(answers)) {
        llama.handler = handler;
        llama.requests.length = 0;
        installBridge({ engine_info: () => engine({ running: true, port: llama.port }) });
        c = await load({ ollama: ollama.url, cloud: cloud.url });
        expect(await c.testConnection({ provider: 'builtin', model: '' }), expected).toBe(expected);
        expect(llama.requests.map((r) => [r.method, r.path, r.json.messages[0].content])).toEqual([
          ['POST', '/v1/chat/completions', [{ type: 'text', text: '只回复两个字：正常' }]],
        ]);
      }
      // The port the record names has no server.
      installBridge({ engine_info: () => engine({ running: true, port: 1 }) });
      c = await load({ ollama: ollama.url, cloud: cloud.url });
      expect(await c.testConnection({ provider: 'builtin', model: '' })).toBe('AI 引擎没响应了，请重启灵序坊再试');
    } finally {
      await llama.close();
    }
  });

  it('builtin outside the desktop shell reads as not installed', async () => {
    expect(await c.testConnection({ provider: 'builtin', model: '' })).toBe('AI 引擎还没装好：点「下载 AI 模型」，会连引擎一起装好');
  });

  const cases: [string, AiSettings, string][] = [
    ['ollama with the exact model', { provider: 'ollama', model: 'qwen2.5vl:3b' }, ''],
    ['ollama with a name without tag', { provider: 'ollama', model: 'qwen2.5vl' }, 'Ollama 里还没有这个模型：在终端跑 ollama pull qwen2.5vl 下载'],
    ['ollama without a model', { provider: 'ollama', model: '' }, '填一个模型名，例如 qwen2.5vl:3b（要先 ollama pull 下载）'],
    ['gemini without a key', { provider: 'gemini', model: 'g' }, '先填 Gemini API Key（https://aistudio.google.com/apikey 免费申请）'],
    ['gemini without a model', { provider: 'gemini', model: '', apiKey: 'good' }, '填模型名，例如 gemini-2.5-flash'],
    ['gemini that answers', { provider: 'gemini', model: 'gemini-2.5-flash', apiKey: 'good' }, ''],
    ['gemini with a bad key', { provider: 'gemini', model: 'g', apiKey: 'nope' }, 'Gemini：HTTP 400：API key not valid'],
    ['openai without a base address', { provider: 'openai', model: 'm', apiKey: 'good' }, '填服务地址（OpenAI 兼容协议的 Base URL）'],
    ['custom without a key', { provider: 'custom', model: 'm', baseUrl: '{cloud}/v1' }, '填 API Key'],
    ['custom without a model', { provider: 'custom', model: '', baseUrl: '{cloud}/v1', apiKey: 'good' }, '填模型名'],
    ['custom that answers', { provider: 'custom', model: 'm', baseUrl: '{cloud}/v1/', apiKey: 'good' }, ''],
    ['openai with a bad key', { provider: 'openai', model: 'm', baseUrl: '{cloud}/v1', apiKey: 'bad' }, 'AI 服务：API Key 不对或没权限：bad key'],
  ];
  it.each(cases)('%s', async (_n, settings, expected) => {
    const filled = { ...settings };
    if (typeof filled.baseUrl === 'string') filled.baseUrl = filled.baseUrl.replace('{cloud}', cloud.url);
    expect(await c.testConnection(filled)).toBe(expected);
  });

  it('ollama not running: names the web site; network failures become text', async () => {
    const port = await closedPort();
    c = await load({ ollama: `http://127.0.0.1:${port}`, cloud: `http://127.0.0.1:${port}` });
    expect(await c.testConnection({ provider: 'ollama', model: 'qwen2.5vl:3b' })).toBe(
      '连不上 Ollama：请先安装并启动 Ollama（https://ollama.com）',
    );
    // The shell says why (here its stand-in: refused); without the shell the page says what it can.
    const custom: AiSettings = { provider: 'custom', model: 'm', baseUrl: `http://127.0.0.1:${port}/v1`, apiKey: 'k' };
    expect(await c.testConnection(custom)).toBe('AI 服务连接失败：连不上服务器 127.0.0.1，请检查网络和服务地址');
    installBridge({});
    c = await load({ ollama: `http://127.0.0.1:${port}`, cloud: `http://127.0.0.1:${port}` });
    expect(await c.testConnection(custom)).toBe('AI 服务连接失败：服务器 127.0.0.1 拒绝连接');
  });
});

describe('pullOllamaModel', () => {
  let pull: TestServer;
  let chunks: (string | Buffer)[];
  let status: number;

  /** Sends `chunks` one by one, a little apart, as a slow network would. */
  const streamChunks: Handler = async (_req, res) => {
    res.writeHead(status, { 'Content-Type': 'application/x-ndjson' });
    for (const chunk of chunks) {
      res.write(chunk);
      await new Promise((r) => setTimeout(r, 15));
    }
    res.end();
  };

  beforeAll(async () => {
    pull = await startServer();
  });
  afterAll(() => pull.close());
  // Tests may swap the handler: each starts from the chunked stream.
  beforeEach(async () => {
    pull.handler = streamChunks;
    pull.requests.length = 0;
    status = 200;
    c = await load({ ollama: pull.url, cloud: pull.url });
  });

  it('reports every line once, whole, however the stream is cut', async () => {
    const lines =
      '{"status":"pulling manifest"}\n' +
      '{"status":"pulling 3a1b","digest":"sha256:3a1b","total":3000,"completed":1500}\r\n' +
      '\n' +
      'not json\n' +
      '{"status":"下载中","total":3000,"completed":3000}\n' +
      '{"error":"disk full"}\n' +
      '{"status":"success"}\n' +
      '{"status":"unfinished","total":1';
    const bytes = Buffer.from(lines, 'utf8');
    // Cut in the middle of objects and inside the UTF-8 bytes of "下".
    const cut = bytes.indexOf(Buffer.from('下', 'utf8')) + 1;
    chunks = [bytes.subarray(0, 12), bytes.subarray(12, 70), bytes.subarray(70, cut), bytes.subarray(cut, cut + 1), bytes.subarray(cut + 1)];
    const seen: OllamaPullProgress[] = [];
    await c.pullOllamaModel('qwen2.5vl:7b', (p) => seen.push(p));
    expect(pull.requests[0].path).toBe('/api/pull');
    expect(pull.requests[0].headers['content-type']).toBe('application/json');
    expect(pull.requests[0].json).toEqual({ name: 'qwen2.5vl:7b', stream: true });
    expect(seen).toEqual([
      { status: 'pulling manifest', percent: 0 },
      { status: 'pulling 3a1b', percent: 50, completed: 1500, total: 3000 },
      { status: '下载中', percent: 100, completed: 3000, total: 3000 },
      { status: '', percent: 0 },
      { status: 'success', percent: 0 },
    ]);
  });

  it('reports lines as they arrive, before the stream ends', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    pull.handler = async (_req, res) => {
      res.writeHead(200);
      res.write('{"status":"pulling","completed":1,"total":3}\n');
      await gate;
      res.end('{"status":"success"}\n');
    };
    const seen: string[] = [];
    const done = c.pullOllamaModel('m', (p) => {
      seen.push(`${p.status}:${p.percent}`);
      release();
    });
    await done;
    expect(seen).toEqual(['pulling:33', 'success:0']);
  });

  it('refuses a non-2xx answer', async () => {
    pull.handler = (_req, res) => sendText(res, 500, '{"error":"x"}');
    await expect(c.pullOllamaModel('m', () => {})).rejects.toThrow('Ollama pull 失败（HTTP 500）');
  });
});
