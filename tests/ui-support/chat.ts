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
    close: () => state.server.close(),
  };
  state.server = await startServer((req, res) => {
    if (req.path === '/api/tags') return sendJson(res, 200, { models: [] });
    const chat = readChat(req);
    if (!chat) return sendText(res, 404, 'no such route');
    chats.push(chat);
    const reply = queue.length ? queue.shift()! : state.fallback;
    if (reply === 'hang') return;
    if (typeof reply === 'string') {
      if (chat.via === 'engine') return sendJson(res, 200, { choices: [{ index: 0, message: { role: 'assistant', content: reply } }] });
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
