import { afterEach, beforeAll, afterAll, describe, expect, it, vi } from 'vitest';
import type { ServerResponse } from 'node:http';
import type { EngineInfo } from '../../ai/types';
import type { EngineStatus } from '../state';
import { installBridge, removeBridge } from '../../../tests/ui-support/bridge';
import { engineInfo } from '../../../tests/ui-support/engine';
import { closedPort, sendJson, startServer, type TestServer } from '../../../tests/ui-support/http';

type Flow = typeof import('./engineFlow');

const MISSING = engineInfo({ engineOk: false, modelReady: false, modelHave: 0 });
const READY = engineInfo();

let ollama: TestServer;
beforeAll(async () => {
  ollama = await startServer();
});
afterAll(() => ollama.close());
afterEach(() => {
  removeBridge();
  vi.unstubAllEnvs();
});

/** Fresh modules: the bridge and the Ollama address are read when they load. */
async function loadFlow(ollamaUrl = ollama.url): Promise<Flow> {
  vi.resetModules();
  vi.stubEnv('VITE_OLLAMA_BASE_URL', ollamaUrl);
  return import('./engineFlow');
}

/** The window state as a plain record, with every figure the bar showed. */
function windowState(settings: { provider: string; model: string }) {
  const s = {
    status: 'idle' as EngineStatus,
    info: null as EngineInfo | null,
    message: 'kept',
    models: ['stale'] as string[],
    percent: null as number | null,
    text: '',
    statusText: '',
    shown: [] as string[],
    resets: [] as (() => void)[],
  };
  const ctx = {
    settings: () => settings,
    downloading: () => s.percent !== null,
    setEngineStatus: (v: EngineStatus) => void (s.status = v),
    setLastEngineInfo: (v: EngineInfo | null) => void (s.info = v),
    setEngineMessage: (v: string) => void (s.message = v),
    setOllamaModels: (v: string[]) => void (s.models = v),
    setDownloadPercent: (v: number | null) => {
      s.percent = v;
      s.shown.push(`${v}`);
    },
    setDownloadText: (v: string) => {
      s.text = v;
      s.shown.push(v);
    },
    setStatusText: (v: string) => void (s.statusText = v),
    later: (fn: () => void) => void s.resets.push(fn),
  };
  return { s, ctx };
}

describe('the bar figures', () => {
  it('maps package and model progress onto one bar', async () => {
    const f = await loadFlow();
    const cases: [string, number, string][] = [
      ['main half', f.modelPercent({ which: 'main', downloaded: 2546342176 / 2 }), '40'],
      ['projector first event', f.modelPercent({ which: 'mmproj', downloaded: 0 }), '76'],
      ['projector last event', f.modelPercent({ which: 'mmproj', downloaded: 836180000 }), '99'],
      ['package 37 %', f.enginePackagePercent(37), '1'],
      ['package 63 %', f.enginePackagePercent(63), '3'],
      ['package 100 %', f.enginePackagePercent(100), '4'],
      ['package 0 %', f.enginePackagePercent(0), '1'],
    ];
    for (const [name, got, want] of cases) expect(String(got), name).toBe(want);
    expect(f.enginePackageText({ downloaded: 3 * 1048576, total: 0 })).toBe('AI 引擎 3MB / …');
    expect(f.enginePackageText({ downloaded: 1572864, total: 52428800 })).toBe('AI 引擎 2MB / 50MB');
    expect(f.modelText({ which: 'mmproj', downloaded: 0, total: 836180640 })).toBe('视觉组件 0MB / 797MB');
    expect(f.modelText({ which: 'main', downloaded: 1273171088, total: 2546342176 })).toBe('主模型 1214MB / 2428MB');
  });
});

describe('built-in engine', () => {
  it('checks by the status record; whether the server runs does not matter', async () => {
    const cases: [string, Partial<EngineInfo>, EngineStatus, string][] = [
      ['unsupported', { supported: false }, 'down', '当前系统暂不支持内置 AI 引擎，可在「高级设置 → AI 服务」里改用 Ollama 或云 API'],
      ['engine missing', {}, 'no-model', '首次使用需要联网下载 AI 引擎和模型（点下面的按钮自动完成，只需一次）'],
      ['models missing', { engineOk: true }, 'no-model', ''],
      ['installed, stopped', { engineOk: true, modelReady: true }, 'ready', ''],
    ];
    for (const [name, info, status, message] of cases) {
      installBridge({ engine_info: () => ({ ...MISSING, ...info }) });
      const f = await loadFlow();
      const { s, ctx } = windowState({ provider: 'builtin', model: '' });
      await f.checkEngineStatus(ctx);
      expect([s.status, s.message], name).toEqual([status, message]);
      expect(s.info?.engineOk, name).toBe(!!info.engineOk);
    }
    removeBridge();
    const f = await loadFlow();
    const { s, ctx } = windowState({ provider: 'builtin', model: '' });
    await f.checkEngineStatus(ctx);
    expect([s.status, s.message]).toEqual(['down', '网页预览模式不支持内置 AI，装桌面版即可']);
    await f.handleDownloadModel(ctx);
    expect(s.statusText).toBe('网页预览模式不能下载模型，请用桌面版');
    expect(s.percent).toBeNull();
  });

  it('a check overtaken by a newer one (another service chosen) writes nothing', async () => {
    let answer!: (info: EngineInfo) => void;
    installBridge({ engine_info: () => new Promise<EngineInfo>((r) => (answer = r)) });
    const f = await loadFlow(`http://127.0.0.1:${await closedPort()}`);
    const settings = { provider: 'builtin', model: '' };
    const { s, ctx } = windowState(settings);
    let checks = 0;
    const withGuard = {
      ...ctx,
      beginCheck: () => {
        const mine = ++checks;
        return () => mine === checks;
      },
    };
    const builtin = f.checkEngineStatus(withGuard);
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'));
    settings.provider = 'ollama';
    await f.checkEngineStatus(withGuard);
    expect([s.status, s.info]).toEqual(['down', null]);
    answer(READY);
    await builtin;
    expect([s.status, s.info, s.message]).toEqual(['down', null, 'kept']);
  });

  it('downloads the package first, then both model files, and ends ready', async () => {
    let installed = false;
    const bridge = installBridge({
      engine_info: () => (installed ? READY : MISSING),
      engine_download: async () => {
        bridge.emit('engine-progress', { which: 'engine', downloaded: 0, total: 0, percent: 0 });
        bridge.emit('engine-progress', { which: 'engine', downloaded: 31457280, total: 52428800, percent: 60 });
        bridge.emit('engine-progress', { which: 'engine', downloaded: 1, total: 1, percent: 100 });
        return null;
      },
      model_download: async ({ which }: { which: string }) => {
        const total = which === 'main' ? 2546342176 : 836180640;
        bridge.emit('model-progress', { which, downloaded: 0, total, percent: 0 });
        bridge.emit('model-progress', { which, downloaded: total / 2, total, percent: 50 });
        bridge.emit('model-progress', { which, downloaded: total - 1000, total, percent: 99.9 });
        bridge.emit('model-progress', { which, downloaded: total, total, percent: 100 });
        if (which === 'mmproj') installed = true;
        return null;
      },
    });
    const f = await loadFlow();
    const { s, ctx } = windowState({ provider: 'builtin', model: 'qwen2.5vl:3b' });
    const first = f.handleDownloadModel(ctx);
    const second = f.handleDownloadModel(ctx); // a second click while the first runs
    await Promise.all([first, second]);
    expect(bridge.calls.filter((c) => c.cmd === 'engine_download')).toHaveLength(1);
    expect(bridge.calls.filter((c) => c.cmd === 'model_download').map((c) => c.args.which)).toEqual(['main', 'mmproj']);
    expect(s.shown).toEqual([
      '0', '正在连接下载服务器…', '正在下载 AI 引擎…',
      '1', 'AI 引擎 0MB / …', '2', 'AI 引擎 30MB / 50MB', '4', 'AI 引擎 0MB / 0MB',
      '引擎装好了，开始下载模型…',
      '4', '主模型 0MB / 2428MB', '40', '主模型 1214MB / 2428MB', '76', '主模型 2428MB / 2428MB', '76', '主模型 2428MB / 2428MB',
      '76', '视觉组件 0MB / 797MB', '88', '视觉组件 399MB / 797MB', '99', '视觉组件 797MB / 797MB', '99', '视觉组件 797MB / 797MB',
      '100', '下载完成',
    ]);
    expect(s.statusText).toBe('AI 模型下载完成，现在点「智能命名」就能用了');
    expect(s.status).toBe('ready');
    expect(s.resets).toHaveLength(1);
    s.resets[0]();
    expect([s.percent, s.text]).toEqual([null, '']);
    expect(bridge.listenerCount()).toBe(0);
  });

  it('reports a failure once, in the words it came with, and lets the next attempt resume', async () => {
    const cases: [string, unknown, string][] = [
      ['native text', '落盘失败：Permission denied', '模型下载失败：落盘失败：Permission denied'],
      ['error object', new Error('连接下载服务器失败：timeout'), '模型下载失败：连接下载服务器失败：timeout'],
      ['nothing said', undefined, '模型下载失败：请检查网络后重试，支持断点续传'],
    ];
    for (const [name, rejection, line] of cases) {
      let attempts = 0;
      installBridge({
        engine_info: () => ({ ...MISSING, engineOk: true }),
        model_download: () => {
          attempts++;
          return attempts === 1 ? Promise.reject(rejection) : null;
        },
      });
      const f = await loadFlow();
      const { s, ctx } = windowState({ provider: 'builtin', model: '' });
      await f.handleDownloadModel(ctx);
      expect(s.statusText, name).toBe(line);
      expect(s.status, name).toBe('idle');
      s.resets.forEach((r) => r());
      expect(s.percent, name).toBeNull();
      await f.handleDownloadModel(ctx);
      expect(s.statusText, name).toBe('AI 模型下载完成，现在点「智能命名」就能用了');
    }
  });
});

describe('Ollama', () => {
  it('checks the tags of the local server whatever the provider', async () => {
    const f = await loadFlow();
    const cases: [string, string, (res: ServerResponse) => void, EngineStatus, string[]][] = [
      ['tag prefix', 'qwen2.5vl', (res) => sendJson(res, 200, { models: [{ name: 'qwen2.5vl:3b' }] }), 'ready', ['qwen2.5vl:3b']],
      ['other tier', 'qwen2.5vl:7b', (res) => sendJson(res, 200, { models: [{ name: 'qwen2.5vl:3b' }, { name: 'llava' }] }), 'no-model', ['qwen2.5vl:3b', 'llava']],
      ['no list', 'qwen2.5vl:3b', (res) => sendJson(res, 200, {}), 'no-model', []],
      ['server error', 'qwen2.5vl:3b', (res) => sendJson(res, 500, { models: [{ name: 'qwen2.5vl:3b' }] }), 'down', []],
    ];
    for (const [name, model, answer, status, models] of cases) {
      ollama.handler = (_req, res) => answer(res);
      const { s, ctx } = windowState({ provider: name === 'server error' ? 'openai' : 'ollama', model });
      await f.checkEngineStatus(ctx);
      expect([s.status, s.models, s.message], name).toEqual([status, models, 'kept']);
    }
    const nobody = await loadFlow(`http://127.0.0.1:${await closedPort()}`);
    const { s, ctx } = windowState({ provider: 'openai', model: 'gpt-4o' });
    await nobody.checkEngineStatus(ctx);
    expect([s.status, s.models, s.message]).toEqual(['down', [], 'kept']);
  });

  it('follows the pull layer by layer, then checks again', async () => {
    let pulled = false;
    ollama.handler = async (req, res) => {
      if (req.path === '/api/tags') return sendJson(res, 200, { models: pulled ? [{ name: 'qwen2.5vl:7b' }] : [] });
      expect(req.json).toEqual({ name: 'qwen2.5vl:7b', stream: true });
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
      const lines = [
        { status: 'pulling manifest' },
        { status: 'pulling a1', completed: 500, total: 1000 },
        { status: 'pulling a1', completed: 1000, total: 1000 },
        { status: 'pulling b2', completed: 30, total: 1000 },
        { status: '', completed: 900, total: 1000 },
        { status: 'success' },
      ];
      for (const l of lines) res.write(JSON.stringify(l) + '\n');
      pulled = true;
      res.end();
    };
    const f = await loadFlow();
    const { s, ctx } = windowState({ provider: 'ollama', model: 'qwen2.5vl:7b' });
    await f.handleDownloadModel(ctx);
    expect(s.shown).toEqual([
      '0', '准备下载…',
      '0', 'pulling manifest', '50', 'pulling a1', '100', '下载完成', '3', 'pulling b2', '90', '下载中…', '0', '下载完成',
      '100', 'null',
    ]);
    expect(s.statusText).toBe('模型已下载，AI 命名随时可用');
    expect(s.status).toBe('ready');

    ollama.handler = (_req, res) => sendJson(res, 500, {});
    const failed = windowState({ provider: 'ollama', model: 'qwen2.5vl:7b' });
    await f.handleDownloadModel(failed.ctx);
    expect([failed.s.percent, failed.s.text, failed.s.statusText]).toEqual([null, '', '模型下载失败：Ollama pull 失败（HTTP 500）']);
  });
});
