// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it, vi } from 'vitest';
import App from './App';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('App start-up', () => {
  it('writes the default settings once right after the first start', async () => {
    localStorage.clear();
    localStorage.setItem('sv_stats_v1', '{}');
    const el = document.createElement('div');
    document.body.append(el);
    const root = createRoot(el);
    await act(async () => {
      root.render(<App />);
    });
    // The settings are written once the stored ones have been read.
    const keys = ['sv_ai_settings', 'sv_tpl', 'sv_ai_pref', 'sv_xmp'];
    await vi.waitFor(async () => {
      await act(async () => {});
      expect(keys.filter((k) => localStorage.getItem(k) === null)).toEqual([]);
    }, { timeout: 5000 });
    expect(JSON.parse(localStorage.getItem('sv_ai_settings')!)).toMatchObject({ provider: 'builtin' });
    expect(JSON.parse(localStorage.getItem('sv_tpl')!)).toEqual({ presetId: 'general', fields: ['date', 'subject'], separator: '_', dateFormat: 'YYYY-MM-DD' });
    expect(JSON.parse(localStorage.getItem('sv_ai_pref')!)).toEqual({ presetId: 'default', text: '' });
    expect(localStorage.getItem('sv_xmp')).toBe('0');
    expect(el.textContent).toContain('选择文件夹');
    expect(el.textContent).not.toContain('累计改名');
    act(() => root.unmount());
  });
});

describe('choosing folders', () => {
  it('opens the folder chooser on the folder chosen last', async () => {
    localStorage.clear();
    localStorage.setItem('sv_recent_folders', JSON.stringify(['/home/u/照片/上次', '/home/u/更早']));
    const opened: unknown[] = [];
    window.__SORVIO_BRIDGE__ = {
      async invoke(cmd: string, args?: unknown) {
        if (cmd === 'plugin:dialog|open') {
          opened.push((args as { options: unknown }).options);
          return null;
        }
        throw `command ${cmd} not found`;
      },
      listen: () => 1,
      unlisten() {},
    };
    const el = document.createElement('div');
    document.body.append(el);
    const root = createRoot(el);
    try {
      await act(async () => root.render(<App />));
      const button = [...el.querySelectorAll('button')].find((b) => b.textContent?.includes('选择文件夹'))!;
      await act(async () => button.click());
      await vi.waitFor(() => expect(opened).toEqual([{ defaultPath: '/home/u/照片/上次', directory: true, multiple: true }]));
    } finally {
      act(() => root.unmount());
      delete window.__SORVIO_BRIDGE__;
    }
  });
});

describe('the people library before any folder', () => {
  it('the header opens it with the people stored earlier', async () => {
    localStorage.clear();
    const v = Array.from({ length: 128 }, (_, i) => (i === 0 ? 1 : 0));
    localStorage.setItem('sv_people_v1', JSON.stringify([{ id: 'p_1_aaaaa', name: '妈妈', vectors: [v, v], updatedAt: 1 }]));
    const el = document.createElement('div');
    document.body.append(el);
    const root = createRoot(el);
    try {
      await act(async () => root.render(<App />));
      expect(el.querySelector('[data-testid=empty-state]')).not.toBeNull();
      const entry = [...el.querySelectorAll('header button')].find((b) => b.textContent === '人物库')!;
      await act(async () => (entry as HTMLButtonElement).click());
      await vi.waitFor(async () => {
        await act(async () => {});
        const dialog = el.querySelector('[data-testid=people-dialog]');
        expect(dialog?.querySelector('h2')?.textContent).toBe('人物库 · 1 人');
        expect(dialog?.textContent).toContain('记过 2 次');
      });
      expect((el.querySelector('[data-person] input:not([type=checkbox])') as HTMLInputElement).value).toBe('妈妈');
    } finally {
      act(() => root.unmount());
    }
  });
});
