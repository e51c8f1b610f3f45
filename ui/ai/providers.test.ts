import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeImage } from '../../tests/ui-support/images';
import type { ChatPart } from './types';
import { closedPort, sendJson, sendText, startServer, type TestServer } from '../../tests/ui-support/http';
import { installBridge, removeBridge } from '../../tests/ui-support/bridge';

type Providers = typeof import('./providers');

let ollama: TestServer;
let openai: TestServer;
let gemini: TestServer;
let p: Providers;

// A JPEG's header claiming 64 × 48: the built-in engine is sent only pictures whose bytes say what they are.
const image = fakeImage(64, 48, 'image/jpeg');
const parts: ChatPart[] = [
  { type: 'text', text: '第一段' },
  { type: 'text', text: '第二段' },
  { type: 'image_url', image_url: { url: image } },
];

beforeAll(async () => {
  [ollama, openai, gemini] = await Promise.all([startServer(), startServer(), startServer()]);
  vi.stubEnv('VITE_OLLAMA_BASE_URL', ollama.url);
  vi.stubEnv('VITE_OPENAI_BASE_URL', `${openai.url}/v1`);
  vi.stubEnv('VITE_GEMINI_API_ORIGIN', gemini.url);
  removeBridge();
  vi.resetModules();
  p = await import('./providers');
});
afterAll(async () => {
  vi.unstubAllEnvs();
  await Promise.all([ollama.close(), openai.close(), gemini.close()]);
});
beforeEach(() => {
  for (const s of [ollama, openai, gemini]) s.requests.length = 0;
});

describe('cloudHttpError', () => {
  it.each([
    [401, 'x', 'AI 服务：API Key 不对或没权限：x'],
    [403, '', 'AI 服务：API Key 不对或没权限'],
    [404, 'no model', 'AI 服务：模型名或服务地址不对（404）：no model'],
    [429, '', 'AI 服务：额度用完或请求太频繁（429）'],
    [402, 'pay', 'AI 服务：账户欠费：pay'],
    [500, '', 'AI 服务：HTTP 500'],
  ])('%i %j', (status, detail, message) => {
    expect(p.cloudHttpError('AI 服务', status, detail).message).toBe(message);
  });
});

describe('openAiChat', () => {
  it.each([`${'{base}'}/v1`, `${'{base}'}/v1/`])('reaches /v1/chat/completions from %s', async (base) => {
    openai.handler = (_req, res) => sendJson(res, 200, { choices: [{ message: { content: '海边日落' } }] });
    expect(await p.openAiChat(base.replace('{base}', openai.url), 'sk-1', 'gpt-4o', parts)).toBe('海边日落');
    const [req] = openai.requests;
    expect(req.path).toBe('/v1/chat/completions');
    expect(req.headers.authorization).toBe('Bearer sk-1');
    expect(req.headers['content-type']).toBe('application/json');
    expect(req.json).toEqual({ model: 'gpt-4o', messages: [{ role: 'user', content: parts }], stream: false });
  });

  it('sends the Authorization header even without a key', async () => {
    openai.handler = (_req, res) => sendJson(res, 200, { choices: [{ message: { content: '好' } }] });
    await p.openAiChat(`${openai.url}/v1`, '', 'm', parts);
    expect(openai.requests[0].headers.authorization?.trim()).toBe('Bearer');
  });

  it('401 with a long detail is cut to 80 characters', async () => {
    const detail = '密'.repeat(30) + 'x'.repeat(170);
    openai.handler = (_req, res) => sendJson(res, 401, { error: { message: detail } });
    await expect(p.openAiChat(`${openai.url}/v1`, 'k', 'm', parts)).rejects.toThrow(
      new Error('AI 服务：API Key 不对或没权限：' + detail.slice(0, 80)),
    );
  });

  it.each([
    ['500 without a body', (res: any) => sendText(res, 500, ''), 'AI 服务：HTTP 500'],
    ['429 with a top-level message', (res: any) => sendJson(res, 429, { message: 'slow down' }), 'AI 服务：额度用完或请求太频繁（429）：slow down'],
    ['2xx with empty content', (res: any) => sendJson(res, 200, { choices: [{ message: { content: '' } }] }), 'AI 服务返回了空内容：模型不支持图片输入，或模型名不对'],
    ['2xx that is not JSON', (res: any) => sendText(res, 200, 'hello'), 'AI 服务返回了空内容：模型不支持图片输入，或模型名不对'],
  ])('%s', async (_n, answer, message) => {
    openai.handler = (_req, res) => answer(res);
    await expect(p.openAiChat(`${openai.url}/v1`, 'k', 'm', parts)).rejects.toThrow(new Error(message));
  });

  it('never repeats the key a service quotes back', async () => {
    openai.handler = (_req, res) => sendJson(res, 401, { error: { message: 'Incorrect API key provided: sk-secret-123.' } });
    const err = await p.openAiChat(`${openai.url}/v1`, 'sk-secret-123', 'm', parts).catch((e) => e);
    expect(err.message).toContain('API Key 不对或没权限');
    expect(err.message).not.toContain('sk-secret-123');
  });

  it('says a network failure in Chinese, with the reason the shell finds', async () => {
    const port = await closedPort();
    await expect(p.openAiChat(`http://127.0.0.1:${port}/v1`, 'k', 'm', parts)).rejects.toThrow(
      new Error('AI 服务连接失败：连不上服务器 127.0.0.1，请检查网络和服务地址'),
    );
    const bridge = installBridge({ network_check: () => '找不到服务器 api.example.invalid（Could not resolve host: api.example.invalid）' });
    try {
      vi.resetModules();
      const desktop: Providers = await import('./providers');
      await expect(desktop.openAiChat(`http://127.0.0.1:${port}/v1?key=sk-in-url`, 'k', 'm', parts)).rejects.toThrow(
        new Error('AI 服务连接失败：找不到服务器 api.example.invalid（Could not resolve host: api.example.invalid）'),
      );
      // Only the origin is handed over: a key in the address stays in the page.
      expect(bridge.calls.filter((c) => c.cmd === 'network_check').map((c) => c.args.url)).toEqual([`http://127.0.0.1:${port}/`]);
    } finally {
      removeBridge();
    }
  });
});

describe('geminiChat', () => {
  it('posts to the model path with the key, and joins the text of every part', async () => {
    gemini.handler = (_req, res) =>
      sendJson(res, 200, { candidates: [{ content: { parts: [{ text: '正' }, { inline_data: {} }, { text: '常' }] } }] });
    expect(await p.geminiChat('AIza-k', 'gemini-2.5-flash', parts)).toBe('正常');
    const [req] = gemini.requests;
    expect(req.path).toBe('/v1beta/models/gemini-2.5-flash:generateContent?key=AIza-k');
    expect(req.headers['content-type']).toBe('application/json');
    expect(req.json).toEqual({
      contents: [
        {
          role: 'user',
          parts: [{ text: '第一段' }, { text: '第二段' }, { inline_data: { mime_type: 'image/jpeg', data: image.slice(image.indexOf(',') + 1) } }],
        },
      ],
    });
  });

  it.each([
    ['403 with an error message', 403, { error: { message: 'API key not valid' } }, 'Gemini：API Key 不对或没权限：API key not valid'],
    ['404 without a body', 404, undefined, 'Gemini：模型名或服务地址不对（404）'],
    ['2xx without candidates', 200, {}, 'Gemini 返回了空内容：模型名不对，或该模型不支持图片输入'],
  ])('%s', async (_n, status, body, message) => {
    gemini.handler = (_req, res) => (body === undefined ? sendText(res, status, '') : sendJson(res, status, body));
    await expect(p.geminiChat('k', 'm', parts)).rejects.toThrow(new Error(message));
  });
});

describe('Ollama', () => {
  it('chat sends texts joined by line breaks and the images base64 only', async () => {
    ollama.handler = (_req, res) => sendJson(res, 200, { message: { role: 'assistant', content: '小狗在草地' } });
    expect(await p.ollamaChat('qwen2.5vl:3b', parts)).toBe('小狗在草地');
    const [req] = ollama.requests;
    expect(req.method).toBe('POST');
    expect(req.path).toBe('/api/chat');
    expect(req.json).toEqual({
      model: 'qwen2.5vl:3b',
      messages: [{ role: 'user', content: '第一段\n第二段', images: [image.slice(image.indexOf(',') + 1)] }],
      stream: false,
    });
  });

  it.each([
    ['a model not pulled', 404, '{"error":"model not found"}', '模型 qwen2.5vl:7b 还没下载：点「一键下载模型」即可'],
    ['a server error', 500, 'oops', '本地 AI 返回错误（HTTP 500），请重启 Ollama 后重试'],
    ['a body that is not JSON', 200, 'not json', '本地 AI 返回内容无法解析，请重启 Ollama 后重试'],
    ['an empty answer', 200, '{"message":{"content":""}}', '本地 AI 没有给出内容（可能是显存不足或文件内容太少），可在设置里换更小的模型'],
  ])('%s', async (_n, status, body, message) => {
    ollama.handler = (_req, res) => sendText(res, status, body);
    await expect(p.ollamaChat('qwen2.5vl:7b', parts)).rejects.toThrow(new Error(message));
  });

  it('lists model names and pings', async () => {
    ollama.handler = (_req, res) => sendJson(res, 200, { models: [{ name: 'qwen2.5vl:3b' }, { size: 1 }, { name: 'llava:7b' }] });
    expect(await p.listOllamaModels()).toEqual(['qwen2.5vl:3b', 'llava:7b']);
    expect(await p.pingOllama()).toBe(true);
    ollama.handler = (_req, res) => sendJson(res, 200, {});
    expect(await p.listOllamaModels()).toEqual([]);
    ollama.handler = (_req, res) => sendText(res, 500, '');
    expect(await p.pingOllama()).toBe(false);
  });

  it('ping gives up after 2 seconds on a silent server', async () => {
    ollama.handler = () => new Promise<void>(() => {});
    // The server never answers: a ping without its own time limit hangs past the test's.
    expect(await p.pingOllama()).toBe(false);
  });
});

describe('chatWithProvider', () => {
  it('routes each provider to its service', async () => {
    ollama.handler = (_req, res) => sendJson(res, 200, { message: { content: 'ollama' } });
    openai.handler = (req, res) => sendJson(res, 200, { choices: [{ message: { content: `openai ${req.path}` } }] });
    gemini.handler = (_req, res) => sendJson(res, 200, { candidates: [{ content: { parts: [{ text: 'gemini' }] } }] });
    expect(await p.chatWithProvider({ provider: 'ollama', model: 'x' }, 'm', parts)).toBe('ollama');
    expect(await p.chatWithProvider({ provider: 'custom', model: 'x', baseUrl: `${openai.url}/custom/` }, 'm', parts)).toBe(
      'openai /custom/chat/completions',
    );
    // Without a base address, both go to the OpenAI API.
    expect(await p.chatWithProvider({ provider: 'custom', model: 'x', baseUrl: '' }, 'm', parts)).toBe('openai /v1/chat/completions');
    expect(await p.chatWithProvider({ provider: 'openai', model: 'x', apiKey: 'sk' }, 'm', parts)).toBe('openai /v1/chat/completions');
    expect(openai.requests.at(-1)!.headers.authorization).toBe('Bearer sk');
    expect(await p.chatWithProvider({ provider: 'gemini', model: 'x', apiKey: 'g' }, 'gm', parts)).toBe('gemini');
    expect(gemini.requests.at(-1)!.path).toBe('/v1beta/models/gm:generateContent?key=g');
  });

  it.each(['builtin', 'something-else'])('%s goes to the built-in engine', async (provider) => {
    await expect(p.chatWithProvider({ provider, model: 'x' }, 'm', parts)).rejects.toThrow(
      'AI 引擎还没装好：回到设置里点「下载 AI 模型」，会连引擎一起装好',
    );
  });

  it('builtin sends no answer schema', async () => {
    const llama = await startServer((_req, res) => sendJson(res, 200, { choices: [{ message: { content: '内置' } }] }));
    try {
      installBridge({ engine_info: () => ({ engineOk: true, modelReady: true, running: true, port: llama.port }) });
      vi.resetModules();
      const fresh: Providers = await import('./providers');
      // A naming preview: the shell's own picture, sent as it is.
      (await import('../shell/image')).markShellMade(image);
      expect(await fresh.chatWithProvider({ provider: 'builtin', model: 'x' }, 'm', parts)).toBe('内置');
      expect('json_schema' in llama.requests[0].json).toBe(false);
    } finally {
      removeBridge();
      await llama.close();
    }
  });
});
