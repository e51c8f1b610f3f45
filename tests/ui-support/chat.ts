// A stand-in chat server on 127.0.0.1 that answers from a script, for the
// built-in engine (/v1/chat/completions) and Ollama (/api/chat, /api/tags).
import { vi } from 'vitest';
import type { EngineInfo } from '../../ui/ai/types';
import { installBridge, type FakeBridge } from './bridge';
import { engineInfo } from './engine';
import { sendJson, sendText, startServer, type RecordedRequest, type TestServer } from './http';
import { fakeCodec } from './images';

/** One scripted answer: the model's text, an HTTP failure, a raw body, or no answer at all. */
export type Reply = string | { status: number; body: string } | { raw: string } | 'hang';

export interface ChatRequest {
  /** The text parts, in order. */
  texts: string[];
  /** Image URLs, in order. */
  images: string[];
  /** The parts in wire order as sent to the engine ("text" or "image_url"). */
  kinds: string[];
  schema: unknown;
  via: 'engine' | 'ollama';
  model?: string;
}

export interface ScriptedChat {
  server: TestServer;
  /** Chat requests received, in order. */
  chats: ChatRequest[];
  /** Replaces what is left of the script. */
  script(...replies: Reply[]): void;
  /** Answers once the script is used up; a test that needs more fails loudly by default. */
  fallback: Reply;
  /**
   * The engine's context in tokens (llama-server's -c), 0 for none: a request
   * that does not fit is refused as llama.cpp refuses it, and an answer that
   * runs past it is cut ("length"). Each engine request's token count is
   * noted in `tokens`.
   */
  context: number;
  tokens: number[];
  close(): Promise<void>;
}

function readChat(req: RecordedRequest): ChatRequest | undefined {
  const body = req.json;
  if (!body) return undefined;
  if (req.path === '/v1/chat/completions') {
    const parts: any[] = body.messages?.[0]?.content ?? [];
    return {
      texts: parts.filter((p) => p.type === 'text').map((p) => p.text),
      images: parts.filter((p) => p.type === 'image_url').map((p) => p.image_url.url),
      kinds: parts.map((p) => p.type),
      schema: body.json_schema,
      via: 'engine',
    };
  }
  if (req.path === '/api/chat') {
    const m = body.messages?.[0] ?? {};
    return { texts: [m.content], images: m.images ?? [], kinds: [], schema: undefined, via: 'ollama', model: body.model };
  }
  return undefined;
}

/** Pictures llama.cpp's server decodes without ffmpeg (of what the pages send). */
const ENGINE_IMAGE = /^data:image\/(jpeg|png|bmp|gif);/;
/** llama.cpp's answer to a picture it cannot decode. */
export const UNDECODABLE_IMAGE = { error: { code: 400, message: 'Failed to load image or audio file', type: 'invalid_request_error' } };
/** Tokens a picture costs the stand-in. */
export const IMAGE_TOKENS = 256;
/** Tokens of the chat template around one user message. */
const TEMPLATE_TOKENS = 12;

/** llama.cpp's answer to a request past its context. */
export function exceedsContext(prompt: number, context: number) {
  return {
    error: {
      code: 400,
      message: `request (${prompt} tokens) exceeds the available context size (${context} tokens), try increasing it`,
      type: 'exceed_context_size_error',
      n_prompt_tokens: prompt,
      n_ctx: context,
    },
  };
}

/**
 * Tokens of a text, counted the way Qwen's tokenizer roughly counts them, and
 * the same way every time: one per digit (it splits numbers into digits), two
 * per three Chinese characters, one per English word of up to six letters,
 * one per line break and per other sign; spaces join the word after them.
 */
export function engineTokens(text: string): number {
  let tokens = 0;
  let han = 0;
  for (const m of text.matchAll(/(\d)|([A-Za-z]+)|(\n+)|( +)|([\u3400-\u9fff\uf900-\ufaff])|([\s\S])/gu)) {
    if (m[1] || m[3] || m[6]) tokens += 1;
    else if (m[2]) tokens += Math.ceil(m[2].length / 6);
    else if (m[5]) han += 1;
  }
  return tokens + Math.round((han * 2) / 3);
}

function promptTokens(chat: ChatRequest): number {
  return TEMPLATE_TOKENS + chat.texts.reduce((n, t) => n + engineTokens(t), 0) + chat.images.length * IMAGE_TOKENS;
}

/** The longest head of `text` within `room` tokens. */
function cutToTokens(text: string, room: number): string {
  if (engineTokens(text) <= room) return text;
  let lo = 0;
  let hi = text.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (engineTokens(text.slice(0, mid)) <= room) lo = mid;
    else hi = mid - 1;
  }
  return text.slice(0, lo);
}

export async function startScriptedChat(): Promise<ScriptedChat> {
  const queue: Reply[] = [];
  const chats: ChatRequest[] = [];
  const state: ScriptedChat = {
    server: undefined as unknown as TestServer,
    chats,
    script(...replies) {
      queue.length = 0;
      queue.push(...replies);
    },
    fallback: { status: 599, body: 'script used up' },
    context: 0,
    tokens: [],
    close: () => state.server.close(),
  };
  state.server = await startServer((req, res) => {
    if (req.path === '/api/tags') return sendJson(res, 200, { models: [] });
    const chat = readChat(req);
    if (!chat) return sendText(res, 404, 'no such route');
    chats.push(chat);
    if (chat.via === 'engine') {
      // What llama.cpp's server refuses before it looks at the script.
      if (chat.images.some((url) => !ENGINE_IMAGE.test(url))) return sendJson(res, 400, UNDECODABLE_IMAGE);
      const prompt = promptTokens(chat);
      state.tokens.push(prompt);
      if (state.context && prompt >= state.context) return sendJson(res, 400, exceedsContext(prompt, state.context));
    }
    const reply = queue.length ? queue.shift()! : state.fallback;
    if (reply === 'hang') return;
    if (typeof reply === 'string') {
      if (chat.via === 'engine') {
        const room = state.context ? state.context - state.tokens[state.tokens.length - 1] : Infinity;
        const cut = cutToTokens(reply, room);
        const finish = cut.length < reply.length ? 'length' : 'stop';
        return sendJson(res, 200, { choices: [{ index: 0, finish_reason: finish, message: { role: 'assistant', content: cut } }] });
      }
      return sendJson(res, 200, { message: { role: 'assistant', content: reply } });
    }
    if ('raw' in reply) return sendText(res, 200, reply.raw);
    return sendText(res, reply.status, reply.body);
  });
  return state;
}

/** A structured answer as the engine would give it. */
export function structured(fields: Partial<Record<'count' | 'who' | 'action' | 'thing' | 'scene' | 'time' | 'summary', string>>): string {
  return JSON.stringify({ count: '单人', who: '', action: '', thing: '', scene: '', time: '', summary: '', ...fields });
}

/** A free-text answer in its two labelled lines. */
export function freeAnswer(name: string, summary = ''): string {
  return summary ? `文件名：${name}\n内容描述：${summary}` : `文件名：${name}`;
}

/** A built-in engine that is installed and running. */
export const RUNNING_ENGINE: Readonly<EngineInfo> = Object.freeze(engineInfo({ modelBytes: 1, modelHave: 1, running: true }));

/**
 * The scripted server as both the running built-in engine and Ollama, a fake
 * bridge and the fake image codec; modules imported afterwards see them.
 */
export async function openChatStandIn(): Promise<{ chat: ScriptedChat; bridge: FakeBridge }> {
  const chat = await startScriptedChat();
  vi.stubEnv('VITE_OLLAMA_BASE_URL', chat.server.url);
  const bridge = installBridge({ engine_info: () => ({ ...RUNNING_ENGINE, port: chat.server.port }) });
  vi.resetModules();
  (await import('../../ui/ai/image')).setImageCodec(fakeCodec);
  return { chat, bridge };
}
