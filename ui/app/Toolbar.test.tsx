import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { Toolbar, type ToolbarProps } from './Toolbar';

const none = () => {};
const props = (over: Partial<ToolbarProps>): ToolbarProps => ({
  hasItems: true,
  hasSuggestions: true,
  remainingCount: 0,
  generating: false,
  faceScanning: false,
  faceScanProgress: { done: 0, total: 0 },
  selectedCount: 0,
  applying: false,
  canUndo: true,
  onChooseFolders: none,
  onAddFolders: none,
  onStartNaming: none,
  onRegenerateSelection: none,
  onClearSelection: none,
  onApply: none,
  onUndo: none,
  onToggleReplace: none,
  onScanFaces: none,
  onOpenSettings: none,
  ...over,
});

/** Each button's text and whether it can be pressed. */
function buttons(p: ToolbarProps): Record<string, boolean> {
  const out: Record<string, boolean> = {};
  for (const m of renderToStaticMarkup(<Toolbar {...p} />).matchAll(/<button([^>]*)>(.*?)<\/button>/g))
    out[m[2].replace(/<[^>]+>/g, '').trim()] = !/ disabled=""/.test(m[1]);
  return out;
}

describe('the toolbar while names are applied', () => {
  it('greys the apply button, which then says so, and 恢复原名 with it; both come back afterwards', () => {
    const idle = buttons(props({}));
    expect(idle['应用新名称']).toBe(true);
    expect(idle['恢复原名']).toBe(true);
    const busy = buttons(props({ applying: true }));
    expect(busy['应用新名称']).toBeUndefined();
    expect(busy['正在改名…']).toBe(false);
    expect(busy['恢复原名']).toBe(false);
  });
});
