// A fake native bridge on the global window, for interface tests that need
// no file system (see nodeBridge.ts for one over real files).
import type { NativeBridge } from '../../ui/shell/bridge';

type CommandHandler = (args: any) => unknown | Promise<unknown>;

export interface FakeBridge extends NativeBridge {
  calls: { cmd: string; args: any }[];
  commands: Record<string, CommandHandler>;
  emit(event: string, payload: unknown): void;
  listenerCount(event?: string): number;
}

/**
 * The shell's `engine_chat` over Node's fetch: the chat request to the server
 * on `port`, answered as {status, text}, or {failure, message} when it cannot
 * be sent ("connect") or outlasts `timeoutMs` ("timeout").
 */
export async function nodeEngineChat(args: { port: number; body: string; timeoutMs?: number }): Promise<unknown> {
  // A timer rather than AbortSignal.timeout, so that a test's faked clock runs the limit too.
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), Math.max(1, args.timeoutMs ?? 180_000));
  const signal = controller.signal;
  try {
    const res = await fetch(`http://127.0.0.1:${args.port}/v1/chat/completions`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: args.body,
      signal,
    });
    return { status: res.status, text: await res.text() };
  } catch (err) {
    if (signal.aborted) return { failure: 'timeout', message: '服务器 127.0.0.1 响应超时' };
    return { failure: 'connect', message: `服务器 127.0.0.1 拒绝连接（${(err as Error).message}）` };
  } finally {
    clearTimeout(timer);
  }
}

/** The shell's `network_check` as far as a test needs it: every address refuses. */
export function refusingNetworkCheck(args: { url: string }): string {
  return `服务器 ${new URL(args.url).hostname} 拒绝连接`;
}

/**
 * Installs a bridge object on the global window, as the shell does. Unless
 * given, `engine_chat` and `network_check` work as nodeEngineChat and
 * refusingNetworkCheck.
 */
export function installBridge(commands: Record<string, CommandHandler> = {}): FakeBridge {
  commands.engine_chat ??= nodeEngineChat;
  commands.network_check ??= refusingNetworkCheck;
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
