// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, expect, it, vi } from 'vitest';
import { KEY_WRITE_PAUSE_MS as KEY_PAUSE } from './useSettings';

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
  }, { timeout: 5000 });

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
    // The key goes to the store once the typing pauses.
  }, { timeout: 5000 });
  act(() => root.unmount());
});

/**
 * The window over a credential store that records its writes (and refuses
 * them with `refuse`), the service tab open on 自定义 with the stored keys read.
 */
type Tab = Awaited<ReturnType<typeof serviceTab>>;

async function serviceTab(refuse?: string) {
  localStorage.clear();
  const writes: string[] = [];
  (window as { __SORVIO_BRIDGE__?: unknown }).__SORVIO_BRIDGE__ = {
    async invoke(cmd: string, args: { name?: string; value?: string }) {
      if (cmd === 'plugin:credentials|get') return null;
      if (cmd === 'plugin:credentials|set' || cmd === 'plugin:credentials|delete') {
        writes.push(`${args.name}=${args.value ?? ''}`);
        if (refuse) throw refuse;
        return;
      }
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
  await act(async () => {});
  const q = <T extends Element>(sel: string) => el.querySelector(sel) as T;
  const statuses: string[] = [];
  const seen = new MutationObserver(() => {
    const t = q('[data-testid="status-line"]')?.textContent ?? '';
    if (t !== statuses.at(-1)) statuses.push(t);
  });
  seen.observe(el, { subtree: true, childList: true, characterData: true });
  const set = (input: HTMLInputElement | HTMLSelectElement, value: string) =>
    act(() => {
      const proto = input instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(input, value);
      input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
    });
  act(() => [...el.querySelectorAll('button')].find((b) => b.textContent === '高级设置')!.click());
  act(() => q<HTMLButtonElement>('[data-tab="service"]').click());
  set(q('[data-provider]'), 'custom');
  const key = () => q<HTMLInputElement>('[data-api-key]');
  /** Types `text` into the API key field one character at a time, 100 ms apart. */
  const type = async (text: string) => {
    act(() => key().focus());
    for (let i = 1; i <= text.length; i++) {
      set(key(), text.slice(0, i));
      await act(async () => vi.advanceTimersByTime(100));
    }
  };
  const done = () => {
    seen.disconnect();
    act(() => root.unmount());
  };
  return { q, key, type, writes, statuses, done };
}

it.each([
  ['a pause in the typing', async () => vi.advanceTimersByTime(KEY_PAUSE)],
  ['leaving the field', async () => act(() => document.activeElement instanceof HTMLElement && document.activeElement.blur())],
  ['closing the drawer', async (t: Tab) => act(() => t.q<HTMLButtonElement>('[data-settings-drawer] button[title=关闭]').click())],
  ['the page hiding', async () => act(() => void window.dispatchEvent(new Event('pagehide')))],
])('an 11-character API key typed asks the credential store once, after %s', async (_case, end) => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  try {
    const t = await serviceTab();
    await t.type('sk-12345678');
    expect(t.writes).toEqual([]);
    // Typing goes on changing the setting at every keystroke.
    expect(t.key().value).toBe('sk-12345678');
    await act(async () => end(t));
    await act(async () => {});
    expect(t.writes).toEqual(['sv_ai_api_key=sk-12345678']);
    // Nothing is left waiting to ask again.
    await act(async () => vi.advanceTimersByTime(KEY_PAUSE * 2));
    expect(t.writes).toHaveLength(1);
    t.done();
  } finally {
    vi.useRealTimers();
  }
});

it('a key the credential store refuses is said once for the edit', async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  try {
    const t = await serviceTab('无法保存到系统密钥环：Object does not exist at path “/org/freedesktop/secrets/collection/login”');
    await t.type('sk-12345678');
    await act(async () => vi.advanceTimersByTime(KEY_PAUSE));
    await act(async () => {});
    act(() => t.key().blur());
    await act(async () => vi.advanceTimersByTime(KEY_PAUSE));
    const said = t.statuses.filter((s) => s.startsWith('API Key 保存失败'));
    expect(said).toEqual(['API Key 保存失败：无法保存到系统密钥环：Object does not exist at path “/org/freedesktop/secrets/collection/login”']);
    expect(t.writes).toEqual(['sv_ai_api_key=sk-12345678']);
    t.done();
  } finally {
    vi.useRealTimers();
  }
});
