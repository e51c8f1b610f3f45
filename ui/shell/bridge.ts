// The page side of the native bridge. This module (and the rest of ui/shell/)
// is the only interface code that touches the bridge object the shell injects.

export interface NativeBridge {
  /** Address of the shell's binary path ("http://127.0.0.1:{port}/{secret}"). */
  readonly binaryBase?: string;
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): number;
  unlisten(id: number): void;
}

declare global {
  interface Window {
    __SORVIO_BRIDGE__?: NativeBridge;
  }
}

function findBridge(): NativeBridge | undefined {
  if (typeof window === 'undefined') return undefined;
  return window.__SORVIO_BRIDGE__;
}

/** True inside the desktop shell: the bridge object is present. */
export const IS_DESKTOP: boolean = findBridge() !== undefined;

export const NOT_DESKTOP_ERROR = '当前不在桌面应用中';

/**
 * Calls one native command. Resolves with the JSON answer; rejects with the
 * native error text exactly as worded (a plain string, not an Error).
 */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = findBridge();
  if (!bridge) return Promise.reject(NOT_DESKTOP_ERROR);
  return bridge.invoke(cmd, args ?? {}) as Promise<T>;
}

/** Calls a shell service command: `plugin:{service}|{command}`. */
export function invokeService<T = unknown>(service: string, command: string, args?: Record<string, unknown>): Promise<T> {
  return invoke<T>(`plugin:${service}|${command}`, args);
}

export type UnlistenFn = () => void;

/** Subscribes to a native event; the returned function ends the subscription. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): UnlistenFn {
  const bridge = findBridge();
  if (!bridge) return () => {};
  const id = bridge.listen(event, handler as (payload: unknown) => void);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    bridge.unlisten(id);
  };
}
