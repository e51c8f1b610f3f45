// Test page for in-window tests: page scripts (`*.page.js` beside the
// modules) run here under the real web view and report through the bridge.
import { invoke } from '../shell/bridge';

// Node-only modules (*.node.ts, and any helper left beside its tests) stay out of the page.
const modules = import.meta.glob(['../*/*.ts', '!../*/*.test.ts', '!../*/test-support.ts', '!../*/*.node.ts', '!../*/*.testutil.ts', '!../testing/*', '!../scripts/*']);

interface Failure {
  name: string;
  detail: string;
}

const failures: Failure[] = [];
let passed = 0;
const notes: Record<string, unknown> = {};

function same(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

const api = {
  /** A module by folder ("ai") or by path below ui/ ("ai/image"). */
  async load<T = Record<string, unknown>>(name: string): Promise<T> {
    const key = name.includes('/') ? `../${name}.ts` : `../${name}/index.ts`;
    const loader = modules[key];
    if (!loader) throw new Error(`no module ${name}`);
    return (await loader()) as T;
  },
  check(name: string, ok: boolean, detail = ''): void {
    if (ok) passed++;
    else failures.push({ name, detail });
  },
  eq(name: string, actual: unknown, expected: unknown): void {
    api.check(name, same(actual, expected), `got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
  },
  async test(name: string, fn: () => Promise<void> | void): Promise<void> {
    try {
      await fn();
    } catch (e) {
      failures.push({ name, detail: String((e as Error)?.stack ?? e) });
    }
  },
  note(key: string, value: unknown): void {
    notes[key] = value;
  },
  async done(): Promise<void> {
    await invoke('harness_done', { passed, failures, notes });
  },
};

declare global {
  interface Window {
    __sorvioTest: typeof api;
  }
}

window.__sorvioTest = api;
document.getElementById('root')!.textContent = 'ready';
