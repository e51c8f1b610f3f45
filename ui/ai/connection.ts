// The settings dialog's connection test, and pulling a model into Ollama.
import { engineChatRaw, engineInfo } from './engine';
import { GEMINI_KEY_SITE, OLLAMA_BASE_URL, OLLAMA_SITE } from './hosts';
import { geminiChat, listOllamaModels, openAiChat, pingOllama } from './providers';
import type { AiSettings, ChatPart, OllamaPullProgress } from './types';
import { isNetworkFailure, networkFailureText } from '../shell/network';

export const PROBE_TEXT = '只回复两个字：正常';

function errorText(err: unknown): string {
  if (typeof err === 'string') return err || '连接失败';
  if (err instanceof Error) return err.message || '连接失败';
  return '连接失败';
}

function field(settings: AiSettings, name: 'model' | 'apiKey' | 'baseUrl'): string {
  const value = settings[name];
  return typeof value === 'string' ? value : '';
}

async function checkService(settings: AiSettings): Promise<string> {
  const model = field(settings, 'model');
  const probe: ChatPart[] = [{ type: 'text', text: PROBE_TEXT }];
  switch (settings.provider) {
    case 'builtin': {
      const info = await engineInfo();
      if (info.running) {
        // The same request the naming run sends: a running server that
        // cannot answer it is no success.
        await engineChatRaw(probe);
        return '';
      }
      if (!info.engineOk) return 'AI 引擎还没装好：点「下载 AI 模型」，会连引擎一起装好';
      if (!info.modelReady) return 'AI 模型还没下载：点「下载 AI 模型」就好';
      return 'AI 引擎没在运行（点一次生成会自动拉起）';
    }
    case 'ollama': {
      if (!(await pingOllama())) return `连不上 Ollama：请先安装并启动 Ollama（${OLLAMA_SITE}）`;
      if (!model) return '填一个模型名，例如 qwen2.5vl:3b（要先 ollama pull 下载）';
      const names = await listOllamaModels();
      return names.includes(model) ? '' : `Ollama 里还没有这个模型：在终端跑 ollama pull ${model} 下载`;
    }
    case 'gemini': {
      const key = field(settings, 'apiKey');
      if (!key) return `先填 Gemini API Key（${GEMINI_KEY_SITE} 免费申请）`;
      if (!model) return '填模型名，例如 gemini-2.5-flash';
      await geminiChat(key, model, probe);
      return '';
    }
    default: {
      const baseUrl = field(settings, 'baseUrl');
      const key = field(settings, 'apiKey');
      if (!baseUrl) return '填服务地址（OpenAI 兼容协议的 Base URL）';
      if (!key) return '填 API Key';
      if (!model) return '填模型名';
      await openAiChat(baseUrl, key, model, probe);
      return '';
    }
  }
}

/** "" when naming will work with these settings, else what to do about it. Never rejects. */
export async function testConnection(settings: AiSettings): Promise<string> {
  try {
    return await checkService(settings);
  } catch (err) {
    return errorText(err);
  }
}

function pullProgress(obj: Record<string, unknown>): OllamaPullProgress {
  const status = obj.status === undefined || obj.status === null ? '' : String(obj.status);
  const completed = typeof obj.completed === 'number' ? obj.completed : undefined;
  const total = typeof obj.total === 'number' ? obj.total : undefined;
  const percent = total && total > 0 ? Math.min(100, Math.round(((completed ?? 0) / total) * 100)) : 0;
  const progress: OllamaPullProgress = { status, percent };
  if (completed !== undefined) progress.completed = completed;
  if (total !== undefined) progress.total = total;
  return progress;
}

/** Asks Ollama to download a model, reporting each progress line as it arrives. */
export async function pullOllamaModel(model: string, onProgress: (progress: OllamaPullProgress) => void): Promise<void> {
  try {
    await pull(model, onProgress);
  } catch (err) {
    // A refused or broken connection, said in the user's words.
    if (!isNetworkFailure(err)) throw err;
    throw new Error(`连不上 Ollama：${await networkFailureText(OLLAMA_BASE_URL)}`);
  }
}

async function pull(model: string, onProgress: (progress: OllamaPullProgress) => void): Promise<void> {
  const res = await fetch(`${OLLAMA_BASE_URL}/api/pull`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: model, stream: true }),
  });
  if (!res.ok || !res.body) {
    res.body?.cancel().catch(() => {});
    throw new Error(`Ollama pull 失败（HTTP ${res.status}）`);
  }
  const reader = res.body.getReader();
  const decoder = new TextDecoder('utf-8');
  let pending = '';
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    pending += decoder.decode(value, { stream: true });
    const lines = pending.split('\n');
    pending = lines.pop() ?? '';
    for (const raw of lines) {
      const line = raw.trim();
      if (!line) continue;
      let obj: unknown;
      try {
        obj = JSON.parse(line);
      } catch {
        continue;
      }
      if (typeof obj !== 'object' || obj === null || Array.isArray(obj)) continue;
      onProgress(pullProgress(obj as Record<string, unknown>));
    }
  }
  // Whatever is left has no line break: an unfinished line, dropped.
}
