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
