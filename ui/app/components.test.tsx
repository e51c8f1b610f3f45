import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { Badge, Button, ICON_NAMES, Icon, SectionCard, buttonClass } from './components';

describe('shared components', () => {
  it('draws every icon name and nothing for an unknown one', () => {
    const names = ['folder', 'folderPlus', 'scan', 'spark', 'orient', 'face', 'shield', 'check', 'up', 'down', 'undo', 'replace', 'tree', 'radar', 'pin', 'calendar', 'file', 'doc', 'gear'];
    expect([...ICON_NAMES].sort()).toEqual([...names].sort());
    for (const n of names) expect(renderToStaticMarkup(<Icon name={n} />)).toMatch(/<svg[^>]*stroke-width="1.8"[^>]*>.*<(path|circle|rect)/);
    expect(renderToStaticMarkup(<Icon name="nope" />)).toBe(
      '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" class="h-4 w-4" aria-hidden="true"></svg>',
    );
  });

  it('a disabled primary button looks disabled', () => {
    expect(buttonClass(true, true)).toContain('bg-zinc-100');
    expect(buttonClass(true, true)).not.toContain('bg-zinc-900');
    const html = renderToStaticMarkup(<Button primary disabled icon="check" title="提示">应用</Button>);
    expect(html).toContain('disabled=""');
    expect(html).toContain('title="提示"');
  });

  it('a section card without title or right slot has no head row; badges take their tone', () => {
    expect(renderToStaticMarkup(<SectionCard>x</SectionCard>)).not.toContain('<h2');
    expect(renderToStaticMarkup(<SectionCard title="T" desc="D">x</SectionCard>)).toContain('<h2 class="text-sm font-semibold text-zinc-900">T</h2>');
    expect(renderToStaticMarkup(<Badge tone="green">ok</Badge>)).toContain('text-emerald-600');
  });
});
