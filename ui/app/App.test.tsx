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
