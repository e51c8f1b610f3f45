// One chat request to the chosen AI service, with every failure turned into
// a message for the user.
import { engineChatRaw } from './engine';
import { isNetworkFailure, networkFailureText } from '../shell/network';
import { GEMINI_API_ORIGIN, OLLAMA_BASE_URL } from './hosts';
import { CLOUD_PRESETS } from './settings';
import type { AiSettings, ChatPart } from './types';

const CLOUD_DETAIL_CHARS = 80;
const PING_TIMEOUT_MS = 2000;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** The base64 text of a data URL (everything after its first comma). */
function base64Of(dataUrl: string): string {
  const comma = dataUrl.indexOf(',');
  return comma < 0 ? '' : dataUrl.slice(comma + 1);
}

/**
 * A service may quote the key back in its error text; never pass it on.
 * Very short "keys" are typing in progress, not secrets, and would mangle words.
 */
function scrubKey(detail: string, key: string): string {
  return key.length >= 6 ? detail.split(key).join('***') : detail;
}

export function cloudHttpError(label: string, status: number, detail: string): Error {
  const suffix = detail ? '：' + detail.slice(0, CLOUD_DETAIL_CHARS) : '';
  let message: string;
  if (status === 401 || status === 403) message = `${label}：API Key 不对或没权限${suffix}`;
  else if (status === 404) message = `${label}：模型名或服务地址不对（404）${suffix}`;
  else if (status === 429) message = `${label}：额度用完或请求太频繁（429）${suffix}`;
  else if (status === 402) message = `${label}：账户欠费${suffix}`;
  else message = `${label}：HTTP ${status}${suffix}`;
  return new Error(message);
}

/**
 * A fetch whose failure to reach the service is said in the user's words:
 * "{label}连接失败：" and why.
 */
async function reach(label: string, url: string, init?: RequestInit): Promise<Response> {
  try {
    return await fetch(url, init);
  } catch (err) {
    if (!isNetworkFailure(err)) throw err;
    throw new Error(`${label}连接失败：${await networkFailureText(url)}`);
  }
}

/** Whether the Ollama server answers within 2 s. */
export async function pingOllama(): Promise<boolean> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PING_TIMEOUT_MS);
  try {
    const res = await fetch(`${OLLAMA_BASE_URL}/api/tags`, { signal: controller.signal });
    res.body?.cancel().catch(() => {});
    return res.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

/** Names of the models the Ollama server holds. */
export async function listOllamaModels(): Promise<string[]> {
  const res = await reach('Ollama ', `${OLLAMA_BASE_URL}/api/tags`);
  const data: unknown = await res.json();
  const models = isRecord(data) && Array.isArray(data.models) ? data.models : [];
  return models.filter((m) => isRecord(m) && typeof m.name === 'string').map((m) => (m as { name: string }).name);
}

export async function ollamaChat(model: string, parts: ChatPart[]): Promise<string> {
  const texts: string[] = [];
  const images: string[] = [];
  for (const part of parts) {
    if (part.type === 'text') texts.push(part.text);
    else if (part.type === 'image_url') images.push(base64Of(part.image_url.url));
  }
  let res: Response;
  try {
    res = await fetch(`${OLLAMA_BASE_URL}/api/chat`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        model,
        messages: [{ role: 'user', content: texts.join('\n'), images }],
        stream: false,
      }),
    });
  } catch {
    throw new Error('本地 AI 没连上：请先安装并打开 Ollama');
  }
  if (res.status === 404) throw new Error(`模型 ${model} 还没下载：点「一键下载模型」即可`);
  if (!res.ok) throw new Error(`本地 AI 返回错误（HTTP ${res.status}），请重启 Ollama 后重试`);
  let data: unknown;
  try {
    data = await res.json();
  } catch {
    throw new Error('本地 AI 返回内容无法解析，请重启 Ollama 后重试');
  }
  const content = isRecord(data) && isRecord(data.message) ? text(data.message.content) : '';
  if (!content) throw new Error('本地 AI 没有给出内容（可能是显存不足或文件内容太少），可在设置里换更小的模型');
  return content;
}

async function jsonOrEmpty(res: Response): Promise<Record<string, unknown>> {
  try {
    const data: unknown = await res.json();
    return isRecord(data) ? data : {};
  } catch {
    return {};
  }
}

export async function openAiChat(baseUrl: string, key: string, model: string, parts: ChatPart[]): Promise<string> {
  const url = baseUrl.replace(/\/$/, '') + '/chat/completions';
  const res = await reach('AI 服务', url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${key}` },
    body: JSON.stringify({ model, messages: [{ role: 'user', content: parts }], stream: false }),
  });
  const data = await jsonOrEmpty(res);
  if (!res.ok) {
    const detail = (isRecord(data.error) && text(data.error.message)) || text(data.message);
    throw cloudHttpError('AI 服务', res.status, scrubKey(detail, key));
  }
  const first = Array.isArray(data.choices) ? data.choices[0] : undefined;
  const content = isRecord(first) && isRecord(first.message) ? text(first.message.content) : '';
  if (!content) throw new Error('AI 服务返回了空内容：模型不支持图片输入，或模型名不对');
  return content;
}

export async function geminiChat(key: string, model: string, parts: ChatPart[]): Promise<string> {
  const url = `${GEMINI_API_ORIGIN}/v1beta/models/${model}:generateContent?key=${key}`;
  const geminiParts = parts.map((part) =>
    part.type === 'image_url'
      ? { inline_data: { mime_type: 'image/jpeg', data: base64Of(part.image_url.url) } }
      : { text: part.text },
  );
  let res: Response;
  try {
    res = await reach('Gemini ', url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ contents: [{ role: 'user', parts: geminiParts }] }),
    });
  } catch (err) {
    // The key rides in the address, which some network errors quote.
    if (err instanceof Error && scrubKey(err.message, key) !== err.message) throw new Error(scrubKey(err.message, key));
    throw err;
  }
  const data = await jsonOrEmpty(res);
  if (!res.ok) {
    const detail = isRecord(data.error) ? text(data.error.message) : '';
    throw cloudHttpError('Gemini', res.status, scrubKey(detail, key));
  }
  const candidate = Array.isArray(data.candidates) ? data.candidates[0] : undefined;
  const content = isRecord(candidate) && isRecord(candidate.content) ? candidate.content : undefined;
  const answerParts = content && Array.isArray(content.parts) ? content.parts : [];
  const answer = answerParts.map((p) => (isRecord(p) ? text(p.text) : '')).join('');
  if (!answer) throw new Error('Gemini 返回了空内容：模型名不对，或该模型不支持图片输入');
  return answer;
}

/** Sends one request to the service the settings choose. */
export function chatWithProvider(settings: AiSettings, model: string, parts: ChatPart[]): Promise<string> {
  const key = typeof settings.apiKey === 'string' ? settings.apiKey : '';
  switch (settings.provider) {
    case 'ollama':
      return ollamaChat(model, parts);
    case 'openai':
    case 'custom': {
      const base = typeof settings.baseUrl === 'string' && settings.baseUrl ? settings.baseUrl : CLOUD_PRESETS.openai.baseUrl;
      return openAiChat(base, key, model, parts);
    }
    case 'gemini':
      return geminiChat(key, model, parts);
    default:
      return engineChatRaw(parts);
  }
}
