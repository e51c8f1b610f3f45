// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it } from 'vitest';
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
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(JSON.parse(localStorage.getItem('sv_ai_settings')!)).toMatchObject({ provider: 'builtin' });
    expect(JSON.parse(localStorage.getItem('sv_tpl')!)).toEqual({ presetId: 'general', fields: ['date', 'subject'], separator: '_', dateFormat: 'YYYY-MM-DD' });
    expect(localStorage.getItem('sv_ai_pref')).not.toBeNull();
    expect(localStorage.getItem('sv_xmp')).toBe('0');
    expect(el.textContent).toContain('选择文件夹');
    expect(el.textContent).not.toContain('累计改名');
    act(() => root.unmount());
  });
});
