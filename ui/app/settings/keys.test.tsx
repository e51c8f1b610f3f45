// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, expect, it, vi } from 'vitest';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  window.history.replaceState({}, '', '/');
  delete (window as { __SORVIO_BRIDGE__?: unknown }).__SORVIO_BRIDGE__;
  localStorage.clear();
});

it('a key typed while the credential store is still being read is kept and stored there, not in web storage', async () => {
  localStorage.clear();
  const store = new Map<string, string>([['sv_amap_key', 'amap-from-store']]);
  let releaseRead!: () => void;
  const readHeld = new Promise<void>((r) => (releaseRead = r));
  const calls: string[] = [];
  (window as { __SORVIO_BRIDGE__?: unknown }).__SORVIO_BRIDGE__ = {
    async invoke(cmd: string, args: { name?: string; value?: string }) {
      calls.push(cmd);
      if (cmd === 'plugin:credentials|get') {
        await readHeld;
        return store.get(args.name!) ?? null;
      }
      if (cmd === 'plugin:credentials|set') return void store.set(args.name!, args.value!);
      if (cmd === 'plugin:credentials|delete') return void store.delete(args.name!);
      if (cmd === 'engine_info') return { supported: true };
      throw `command ${cmd} not found`;
    },
    listen: () => 1,
    unlisten: () => {},
  };
  // Preview rows give the window its toolbar, where the drawer opens.
  window.history.replaceState({}, '', '/?preview=1');
  vi.resetModules();
  const { default: App } = await import('../App');
  const el = document.createElement('div');
  document.body.append(el);
  const root = createRoot(el);
  await act(async () => root.render(<App />));
  const q = <T extends Element>(sel: string) => el.querySelector(sel) as T;
  const set = (input: HTMLInputElement | HTMLSelectElement, value: string) =>
    act(() => {
      const proto = input instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(input, value);
      input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
    });

  act(() => [...el.querySelectorAll('button')].find((b) => b.textContent === '高级设置')!.click());
  act(() => q<HTMLButtonElement>('[data-tab="service"]').click());
  set(q('[data-provider]'), 'custom');
  set(q('[data-api-key]'), 'sk-typed-early');
  // The stored keys arrive; the early-typed key is kept and saved.
  releaseRead();
  // Each poll lets React apply what has arrived.
  await vi.waitFor(async () => {
    await act(async () => {});
    expect(q<HTMLInputElement>('[data-amap-key]').value).toBe('amap-from-store');
    expect(store.get('sv_ai_api_key')).toBe('sk-typed-early');
  });

  expect(q<HTMLInputElement>('[data-api-key]').value).toBe('sk-typed-early');
  expect(q<HTMLInputElement>('[data-amap-key]').value).toBe('amap-from-store');
  expect(q<HTMLSelectElement>('[data-provider]').value).toBe('custom');
  expect(store.get('sv_ai_api_key')).toBe('sk-typed-early');
  expect(store.get('sv_amap_key')).toBe('amap-from-store');
  const stored = Object.keys(localStorage).map((k) => localStorage.getItem(k)).join('\n');
  expect(stored).not.toContain('sk-typed-early');
  expect(stored).not.toContain('amap-from-store');
  expect(JSON.parse(localStorage.getItem('sv_ai_settings')!)).toMatchObject({ provider: 'custom' });
  act(() => root.unmount());
});

it('a key the credential store refuses is reported in the status line', async () => {
  localStorage.clear();
  (window as { __SORVIO_BRIDGE__?: unknown }).__SORVIO_BRIDGE__ = {
    async invoke(cmd: string) {
      if (cmd === 'plugin:credentials|get') return null;
      if (cmd === 'plugin:credentials|set') throw '无法保存到系统密钥环：Cannot create an item in a locked collection';
      if (cmd === 'engine_info') return { supported: true };
      throw `command ${cmd} not found`;
    },
    listen: () => 1,
    unlisten: () => {},
  };
  window.history.replaceState({}, '', '/?preview=1');
  vi.resetModules();
  const { default: App } = await import('../App');
  const el = document.createElement('div');
  document.body.append(el);
  const root = createRoot(el);
  await act(async () => root.render(<App />));
  const q = <T extends Element>(sel: string) => el.querySelector(sel) as T;
  const set = (input: HTMLInputElement | HTMLSelectElement, value: string) =>
    act(() => {
      const proto = input instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(input, value);
      input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
    });
  // The stored keys have been read (none) before the edit.
  await act(async () => {});
  act(() => [...el.querySelectorAll('button')].find((b) => b.textContent === '高级设置')!.click());
  act(() => q<HTMLButtonElement>('[data-tab="service"]').click());
  set(q('[data-provider]'), 'custom');
  set(q('[data-api-key]'), 'sk-refused');
  await vi.waitFor(async () => {
    await act(async () => {});
    expect(q('[data-testid="status-line"]').textContent).toBe(
      'API Key 保存失败：无法保存到系统密钥环：Cannot create an item in a locked collection',
    );
  });
  act(() => root.unmount());
});
