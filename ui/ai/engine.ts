// The interface's side of the built-in AI engine: status, start, downloads
// with progress, and chat requests to the local inference server.
import { IS_DESKTOP, invoke, listen } from '../shell/bridge';
import { engineReadableImage, shrinkImage } from './image';
import type { ChatPart, DownloadProgress, EngineInfo } from './types';

export { IS_DESKTOP, shrinkImage };

export const ENGINE_INFO_DEFAULT: Readonly<EngineInfo> = Object.freeze({
  engineOk: false,
  modelReady: false,
  modelBytes: 0,
  modelHave: 0,
  running: false,
  port: 0,
  device: '',
  error: '',
  supported: false,
  cudaUpgrade: false,
});

export const MSG_DESKTOP_ONLY = '内置 AI 只在桌面版可用';
export const MSG_ENGINE_MISSING = 'AI 引擎还没装好：回到设置里点「下载 AI 模型」，会连引擎一起装好';
export const MSG_MODEL_MISSING = 'AI 模型还没下载：点「下载 AI 模型」就好，只需下这一次';
export const MSG_NOT_STARTED = 'AI 引擎没能启动，请重启电脑后再试';
export const MSG_TIMEOUT = '这张图算得太久（超过 3 分钟），换小一点的图或换 Pro 电脑试试';
export const MSG_NO_RESPONSE = 'AI 引擎没响应了，请重启灵序坊再试';
export const MSG_LOADING = 'AI 模型正在加载，等 10 秒再点一次就好';
export const MSG_TOO_LARGE = '这张图太大了，AI 引擎处理不下。请换小一点的图，或先用别的软件压缩后再试';
export const MSG_UNPARSABLE = 'AI 引擎返回内容无法解析，请重启灵序坊再试';

const SEND_ATTEMPTS = 3;
const FIRST_REDUCTION = 640;
const SECOND_REDUCTION = 384;
const QUOTED_BODY_CHARS = 60;
/** Tokens the answer may take; the request itself must leave room for them. */
export const ANSWER_TOKENS = 300;

/** Request limits; only tests change them. */
export const engineLimits = { chatTimeoutMs: 180_000 };

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** A record from the native side, with every missing field at its default. */
function toEngineInfo(value: unknown): EngineInfo {
  if (!isRecord(value)) return { ...ENGINE_INFO_DEFAULT };
  return { ...ENGINE_INFO_DEFAULT, ...(value as Partial<EngineInfo>) };
}

export async function engineInfo(): Promise<EngineInfo> {
  if (!IS_DESKTOP) return ENGINE_INFO_DEFAULT;
  try {
    const value = await invoke<unknown>('engine_info');
    return isRecord(value) ? toEngineInfo(value) : ENGINE_INFO_DEFAULT;
  } catch {
    return ENGINE_INFO_DEFAULT;
  }
}

let pendingStart: Promise<EngineInfo> | null = null;

/** Starts the server; callers that overlap share one `engine_start`. */
export function startEngine(): Promise<EngineInfo> {
  if (!IS_DESKTOP) return Promise.reject(new Error(MSG_DESKTOP_ONLY));
  if (pendingStart) return pendingStart;
  const flight = invoke<unknown>('engine_start').then(toEngineInfo);
  pendingStart = flight;
  const settle = () => {
    if (pendingStart === flight) pendingStart = null;
  };
  flight.then(settle, settle);
  return flight;
}

/** Info of a running engine, starting it when it is installed but stopped. */
export async function ensureEngine(): Promise<EngineInfo> {
  const info = await engineInfo();
  if (info.running) return info;
  if (!info.engineOk) throw new Error(MSG_ENGINE_MISSING);
  if (!info.modelReady) throw new Error(MSG_MODEL_MISSING);
  const started = await startEngine();
  if (started.error) throw new Error(started.error);
  if (!started.running) throw new Error(MSG_NOT_STARTED);
  return started;
}

/** Downloads the main model, then the vision projector; the first failure ends it. */
export async function downloadModels(onProgress: (progress: DownloadProgress) => void): Promise<void> {
  if (!IS_DESKTOP) throw new Error(MSG_DESKTOP_ONLY);
  const stop = listen<DownloadProgress>('model-progress', onProgress);
  try {
    await invoke('model_download', { which: 'main' });
    await invoke('model_download', { which: 'mmproj' });
  } finally {
    stop();
  }
}

/** Downloads and unpacks the engine package. */
export async function downloadEngineRuntime(onProgress: (progress: DownloadProgress) => void): Promise<void> {
  if (!IS_DESKTOP) throw new Error(MSG_DESKTOP_ONLY);
  const stop = listen<DownloadProgress>('engine-progress', onProgress);
  try {
    await invoke('engine_download');
  } finally {
    stop();
  }
}

export function isContextOverflow(text: string): boolean {
  return /exceeds context|context window|context size|too many tokens|n_ctx/i.test(text);
}

/**
 * The engine could not hold the request. The server says how many tokens the
 * request took and how many its context holds, so a caller that can send
 * less (a document's excerpt) knows how much less.
 */
export class EngineOverflowError extends Error {
  override name = 'EngineOverflowError';
  constructor(
    message: string,
    /** Tokens of the request as the server counted them, when it said. */
    readonly promptTokens: number | undefined,
    /** Tokens its context holds, when it said. */
    readonly contextTokens: number | undefined,
    /** Tokens the answer is allowed on top of the request. */
    readonly answerTokens: number = ANSWER_TOKENS,
  ) {
    super(message);
  }
}

/** The engine took longer than the time limit for one request. */
export class EngineTimeoutError extends Error {
  override name = 'EngineTimeoutError';
}

/** The body as a JSON object, if it is one. */
function jsonRecord(text: string): Record<string, unknown> | undefined {
  try {
    const data: unknown = JSON.parse(text);
    return isRecord(data) ? data : undefined;
  } catch {
    return undefined;
  }
}

/** The error object of an OpenAI-style error body, if the text is one. */
function errorRecord(text: string): Record<string, unknown> | undefined {
  const data = jsonRecord(text);
  return data && isRecord(data.error) ? data.error : data;
}

/** What an error body says in words: its `error.message` (or `error` text), else the body itself. */
export function errorBodyText(text: string): string {
  const data = jsonRecord(text);
  if (data) {
    if (isRecord(data.error) && typeof data.error.message === 'string' && data.error.message) return data.error.message;
    if (typeof data.error === 'string' && data.error) return data.error;
    if (typeof data.message === 'string' && data.message) return data.message;
  }
  return text;
}

function count(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.floor(value) : undefined;
}

/**
 * The token counts of an overflow answer: the fields llama.cpp's server sends
 * with `exceed_context_size_error`, else the figures of its message
 * ("request (9330 tokens) exceeds the available context size (8192 tokens)";
 * with context shifting on, "input (…) is larger than the max context size (…)").
 */
export function overflowCounts(text: string): { promptTokens?: number; contextTokens?: number } {
  const error = errorRecord(text);
  let promptTokens = count(error?.n_prompt_tokens);
  let contextTokens = count(error?.n_ctx);
  const words = error ? errorBodyText(text) : text;
  if (promptTokens === undefined) promptTokens = count(Number(/(?:request|input) \((\d+) tokens\)/i.exec(words)?.[1]));
  if (contextTokens === undefined) contextTokens = count(Number(/context size \((\d+) tokens\)|n_ctx\D{0,4}(\d+)/i.exec(words)?.slice(1).find(Boolean)));
  return { promptTokens, contextTokens };
}

/** The server's answer: its status and its whole body text ("" if unreadable). */
export interface EngineAnswer {
  status: number;
  text: string;
}

function timeoutError(): Error {
  const err = new Error('The operation timed out.');
  err.name = 'TimeoutError';
  return err;
}

function isTimeout(err: unknown): boolean {
  return err instanceof Error && err.name === 'TimeoutError';
}

/** What the shell's `engine_chat` answers: the server's answer, or why there is none. */
type NativeChatAnswer = { status: number; text: string } | { failure: 'timeout' | 'connect'; message: string };

/** A request that could not be sent, with the shell's words for why. */
function connectError(message: string): Error {
  return new TypeError(message || MSG_NO_RESPONSE);
}

/**
 * Sends one chat request to the server on `port`. The time limit covers the
 * answer's body too; a connection failure or the time-out rejects. In the
 * desktop shell the native half sends it: the server need answer nothing but
 * the request itself (no cross-origin preflight).
 */
export async function postEngineChat(port: number, parts: ChatPart[], schema?: unknown): Promise<EngineAnswer> {
  const body: Record<string, unknown> = {
    model: 'local',
    messages: [{ role: 'user', content: parts }],
    temperature: 0.2,
    max_tokens: ANSWER_TOKENS,
    stream: false,
    cache_prompt: false,
  };
  if (schema !== undefined && schema !== null) body.json_schema = schema;

  if (IS_DESKTOP) {
    const answer = await invoke<NativeChatAnswer>('engine_chat', {
      port,
      body: JSON.stringify(body),
      timeoutMs: engineLimits.chatTimeoutMs,
    }).catch((err: unknown) => ({ failure: 'connect' as const, message: typeof err === 'string' ? err : '' }));
    if ('failure' in answer) throw answer.failure === 'timeout' ? timeoutError() : connectError(answer.message);
    return { status: answer.status, text: typeof answer.text === 'string' ? answer.text : '' };
  }

  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort(timeoutError());
  }, engineLimits.chatTimeoutMs);
  try {
    const res = await fetch(`http://127.0.0.1:${port}/v1/chat/completions`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      signal: controller.signal,
    });
    let text = '';
    try {
      text = await res.text();
    } catch (err) {
      if (timedOut) throw timeoutError();
      text = '';
    }
    return { status: res.status, text };
  } catch (err) {
    if (timedOut) throw timeoutError();
    throw err;
  } finally {
    clearTimeout(timer);
  }
}

function ok(status: number): boolean {
  return status >= 200 && status < 300;
}

function withImageUrl(parts: ChatPart[], url: string): ChatPart[] {
  return parts.map((p) => (p.type === 'image_url' ? { type: 'image_url', image_url: { url } } : p));
}

/** One chat with the built-in engine, with its retry policy. */
export async function engineChatCore(parts: ChatPart[], schema?: unknown): Promise<string> {
  const info = await ensureEngine();
  const image = parts.find((p): p is Extract<ChatPart, { type: 'image_url' }> => p.type === 'image_url');
  // Every reduction starts again from the caller's image.
  const original = image?.image_url?.url;
  // The server decodes JPEG and PNG itself; any other picture goes as a JPEG.
  const readable = original ? await engineReadableImage(original) : original;
  let current = readable !== original ? withImageUrl(parts, readable!) : parts;
  let lastText = '';
  let answer: EngineAnswer | undefined;

  for (let attempt = 0; attempt < SEND_ATTEMPTS; attempt++) {
    try {
      answer = await postEngineChat(info.port, current, schema);
    } catch (err) {
      if (isTimeout(err)) throw new EngineTimeoutError(MSG_TIMEOUT);
      throw new Error(MSG_NO_RESPONSE);
    }
    if (answer.status === 400) {
      lastText = answer.text;
      if (isContextOverflow(lastText) && original) {
        const small = await shrinkImage(original, FIRST_REDUCTION);
        if (small) {
          current = withImageUrl(parts, small);
          // The schema itself takes context; the re-send goes without it.
          answer = await postEngineChat(info.port, current);
        }
      }
    }
    if (ok(answer.status)) break;
    if (!lastText) lastText = answer.text;
    if (answer.status >= 500 && original && attempt < SEND_ATTEMPTS - 1) {
      const small = await shrinkImage(original, attempt === 0 ? FIRST_REDUCTION : SECOND_REDUCTION);
      if (!small) break;
      current = withImageUrl(parts, small);
      continue;
    }
    break;
  }

  if (!answer) throw new Error(MSG_NO_RESPONSE);
  if (!ok(answer.status)) {
    if (answer.status === 503) throw new Error(MSG_LOADING);
    if (isContextOverflow(lastText)) {
      const { promptTokens, contextTokens } = overflowCounts(lastText);
      throw new EngineOverflowError(MSG_TOO_LARGE, promptTokens, contextTokens);
    }
    // The server's words, not its JSON cut mid-word.
    const detail = errorBodyText(lastText).trim();
    const quoted = detail ? '：' + detail.slice(0, QUOTED_BODY_CHARS) : '';
    throw new Error(`AI 引擎返回错误（HTTP ${answer.status}）${quoted}`);
  }
  let data: unknown;
  try {
    data = JSON.parse(answer.text);
  } catch {
    throw new Error(MSG_UNPARSABLE);
  }
  const choices = isRecord(data) ? data.choices : undefined;
  const first = Array.isArray(choices) ? choices[0] : undefined;
  const message = isRecord(first) ? first.message : undefined;
  const content = isRecord(message) ? message.content : undefined;
  return typeof content === 'string' ? content : '';
}

/** A chat with the built-in engine: text parts, at most one image, optional answer schema. */
export function engineChatRaw(parts: ChatPart[], schema?: unknown): Promise<string> {
  return engineChatCore(parts, schema);
}
