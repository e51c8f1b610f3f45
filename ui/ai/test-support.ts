// Helpers for the tests of this folder: loopback HTTP stand-ins, a fake
// native bridge and a fake image codec.
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { NativeBridge } from '../shell/bridge';
import type { ImageCodec } from './image';

export interface RecordedRequest {
  method: string;
  path: string;
  headers: IncomingMessage['headers'];
  body: string;
  json: any;
}

export type Handler = (req: RecordedRequest, res: ServerResponse) => void | Promise<void>;

export interface TestServer {
  url: string;
  port: number;
  requests: RecordedRequest[];
  handler: Handler;
  close(): Promise<void>;
}

/** An HTTP server on 127.0.0.1 whose handler tests can swap. */
export async function startServer(handler: Handler = (_req, res) => void res.end()): Promise<TestServer> {
  const sockets = new Set<import('node:net').Socket>();
  const state: TestServer = {
    url: '',
    port: 0,
    requests: [],
    handler,
    close: () =>
      new Promise<void>((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };
  const server = createServer(async (req, res) => {
    const chunks: Buffer[] = [];
    for await (const chunk of req) chunks.push(chunk as Buffer);
    const body = Buffer.concat(chunks).toString('utf8');
    let json: unknown;
    try {
      json = body ? JSON.parse(body) : undefined;
    } catch {
      json = undefined;
    }
    const recorded = { method: req.method ?? '', path: req.url ?? '', headers: req.headers, body, json };
    state.requests.push(recorded);
    try {
      await state.handler(recorded, res);
    } catch {
      res.destroy();
    }
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.port = (server.address() as AddressInfo).port;
  state.url = `http://127.0.0.1:${state.port}`;
  return state;
}

/** A port on which nothing listens (bound, then released). */
export async function closedPort(): Promise<number> {
  const s = await startServer();
  await s.close();
  return s.port;
}

export function sendJson(res: ServerResponse, status: number, value: unknown): void {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
}

export function sendText(res: ServerResponse, status: number, text: string): void {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end(text);
}

type CommandHandler = (args: any) => unknown | Promise<unknown>;

export interface FakeBridge extends NativeBridge {
  calls: { cmd: string; args: any }[];
  commands: Record<string, CommandHandler>;
  emit(event: string, payload: unknown): void;
  listenerCount(event?: string): number;
}

/** Installs a bridge object on the global window, as the shell does. */
export function installBridge(commands: Record<string, CommandHandler> = {}): FakeBridge {
  const listeners = new Map<number, { event: string; handler: (p: unknown) => void }>();
  let nextId = 1;
  const bridge: FakeBridge = {
    calls: [],
    commands,
    async invoke(cmd, args) {
      bridge.calls.push({ cmd, args });
      const handler = bridge.commands[cmd];
      if (!handler) throw `command ${cmd} not found`;
      return handler(args);
    },
    listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten(id) {
      listeners.delete(id);
    },
    emit(event, payload) {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler(payload);
    },
    listenerCount(event) {
      return [...listeners.values()].filter((l) => event === undefined || l.event === event).length;
    },
  };
  (globalThis as any).window = { __SORVIO_BRIDGE__: bridge };
  return bridge;
}

export function removeBridge(): void {
  delete (globalThis as any).window;
}

/** A stand-in image as a data URL that only the fake codec understands. */
export function fakeImage(width: number, height: number): string {
  return 'data:image/png;base64,' + Buffer.from(`img:${width}x${height}`).toString('base64');
}

/** "WxH@quality" of an image the fake codec produced, "WxH" of a fakeImage. */
export function describeImage(dataUrl: string): string {
  const text = Buffer.from(dataUrl.slice(dataUrl.indexOf(',') + 1), 'base64').toString('utf8');
  return text.replace(/^(img|jpeg):/, '');
}

export const fakeCodec: ImageCodec = {
  async decode(dataUrl) {
    const m = /^img:(\d+)x(\d+)$/.exec(Buffer.from(dataUrl.slice(dataUrl.indexOf(',') + 1), 'base64').toString('utf8'));
    if (!m) throw new Error('undecodable');
    return { width: Number(m[1]), height: Number(m[2]), source: null };
  },
  async encodeJpeg(_image, width, height, quality) {
    return 'data:image/jpeg;base64,' + Buffer.from(`jpeg:${width}x${height}@${quality}`).toString('base64');
  },
};
