import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { Badge, Button, ICON_NAMES, Icon, SectionCard, buttonClass } from '../components';

/** Icon names the screens ask for, read from their sources. */
function iconsTheScreensUse(): string[] {
  const dir = __dirname;
  const files: string[] = [];
  const walk = (d: string) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(d, e.name));
      else if (/\.tsx$/.test(e.name) && !/\.test\.tsx$/.test(e.name)) files.push(join(d, e.name));
    }
  };
  walk(dir);
  const names = new Set<string>();
  for (const f of files)
    for (const m of readFileSync(f, 'utf8').matchAll(/(?:<Icon\s+name|\bicon)=["']([A-Za-z]+)["']/g)) names.add(m[1]);
  return [...names];
}

const shapes = (markup: string) => markup.replace(/^<svg[^>]*>|<\/svg>$/g, '');

describe('shared components', () => {
  it('every icon a screen asks for draws a picture of its own; an unknown name draws nothing', () => {
    const used = iconsTheScreensUse();
    expect(used.length).toBeGreaterThan(0);
    expect(used.filter((n) => !ICON_NAMES.includes(n))).toEqual([]);
    const drawn = ICON_NAMES.map((n) => shapes(renderToStaticMarkup(<Icon name={n} />)));
    for (const [i, d] of drawn.entries()) expect(d, ICON_NAMES[i]).toMatch(/<(path|circle|rect)/);
    expect(new Set(drawn).size).toBe(drawn.length);
    expect(shapes(renderToStaticMarkup(<Icon name="nope" />))).toBe('');
  });

  it('a disabled button cannot be pressed and looks the same whether primary or not', () => {
    const html = renderToStaticMarkup(<Button primary disabled icon="check" title="提示">应用</Button>);
    expect(html).toMatch(/^<button[^>]* disabled=""/);
    expect(html).toContain('title="提示"');
    expect(html).toContain('应用');
    expect(buttonClass(true, true)).toBe(buttonClass(false, true));
    expect(buttonClass(true, true)).not.toBe(buttonClass(true, false));
    expect(buttonClass(true, false)).not.toBe(buttonClass(false, false));
  });

  it('a section card without title or right slot has no head row; badges look different by tone', () => {
    expect(renderToStaticMarkup(<SectionCard>x</SectionCard>)).not.toContain('<h2');
    const card = renderToStaticMarkup(<SectionCard title="T" desc="D">x</SectionCard>);
    expect(card).toMatch(/<h2[^>]*>T<\/h2>/);
    expect(card).toMatch(/<p[^>]*>D<\/p>/);
    const looks = (['gray', 'green', 'red'] as const).map((tone) => renderToStaticMarkup(<Badge tone={tone}>ok</Badge>));
    expect(new Set(looks).size).toBe(3);
    expect(renderToStaticMarkup(<Badge>ok</Badge>)).toBe(looks[0]);
  });
});
