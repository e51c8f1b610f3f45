import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { PeopleDialog, type PeopleDialogProps } from './FaceDialogs';
import type { Person } from './types';

const nothing = () => {};
const person = (id: string, name: string, cover?: string): Person => ({ id, name, vectors: [], cover, updatedAt: 1 });

function props(people: Person[], extra: Partial<PeopleDialogProps> = {}): PeopleDialogProps {
  return {
    people,
    selectedIds: new Set(),
    nameInputs: {},
    confirmClear: false,
    onClose: nothing,
    onToggle: nothing,
    onNameInput: nothing,
    onNameCommit: nothing,
    onReview: nothing,
    onFilter: nothing,
    onDelete: nothing,
    onMerge: nothing,
    onExport: nothing,
    onImport: nothing,
    onClearClick: nothing,
    onClearBlur: nothing,
    ...extra,
  };
}

const html = (p: PeopleDialogProps) => renderToStaticMarkup(<PeopleDialog {...p} />);
const buttons = (markup: string) => [...markup.matchAll(/<button[^>]*>([^<]*)<\/button>/g)].map((m) => m[0]);

describe('the people library dialog', () => {
  it('empty, it still offers the import of a backup, with the footer’s tooltip, and nothing else of the footer', () => {
    const markup = html(props([]));
    expect(markup).toContain('还没认识任何人 · 先点「识别人脸」并给人物起个名字');
    expect(buttons(markup).filter((b) => b.endsWith('>导入</button>'))).toEqual([
      '<button type="button" class="rounded-md border border-zinc-200 bg-white px-2.5 py-1 text-xs text-zinc-600 transition-colors hover:bg-zinc-50 disabled:cursor-not-allowed disabled:text-zinc-300" title="从 JSON 备份恢复人物库，同名的人自动合并特征">导入</button>',
    ]);
    expect(buttons(markup).map((b) => b.replace(/^.*>([^<]*)<\/button>$/, '$1'))).toEqual(['×', '导入']);
  });

  it('the merge button counts only ticked people still listed', () => {
    const people = [person('p_1', '小明'), person('p_2', '小红')];
    const merge = (ids: string[]) => buttons(html(props(people, { selectedIds: new Set(ids) }))).find((b) => b.includes('合并选中'))!;
    expect(merge(['p_1', 'p_2'])).toMatch(/^<button(?![^>]* disabled="")[^>]*>合并选中（2）<\/button>$/);
    expect(merge(['p_1', 'p_9'])).toMatch(/ disabled=""[^>]*>合并选中（1）<\/button>$/);
  });

  it('a cover is drawn only when it is an image in the text', () => {
    const markup = html(props([person('p_1', '小明', 'data:image/jpeg;base64,AAAA'), person('p_2', '小红', 'http://example.invalid/x.jpg')]));
    expect([...markup.matchAll(/<img [^>]*src="([^"]*)"/g)].map((m) => m[1])).toEqual(['data:image/jpeg;base64,AAAA']);
  });
});
