import { describe, expect, it } from 'vitest';
import type { FileItem } from '../batch/types';
import {
  correctionOnBlur,
  feedbackMailto,
  folderLabel,
  namingButtonLabel,
  namingButtonTitle,
  regenerationSet,
  rowSearchText,
  timeSavedText,
  visibleRowsOf,
  withTypedName,
} from './rules';
import { remainingCount } from './state';

const row = (over: Partial<FileItem>): FileItem => ({
  path: `/p/${over.name ?? 'x.jpg'}`,
  name: 'x.jpg',
  ext: 'jpg',
  suggested: '',
  summary: '',
  gps: '',
  status: 'pending',
  ...over,
});

describe('naming button', () => {
  const named = (n: number) => Array.from({ length: n }, (_, i) => row({ name: `IMG_${i}.jpg`, suggested: `名字${i}`, status: 'done' }));
  const pending = (n: number) => Array.from({ length: n }, (_, i) => row({ name: `P_${i}.jpg` }));
  it.each([
    ['3 named, 7 pending', [...named(3), ...pending(7)], '继续生成 · 剩 7', '只给还没生成的补名字，已生成好的不动'],
    ['all named', named(10), '重新生成', '全部重新生成（换了提示词/新版本想重来时点）'],
    ['nothing named yet', pending(4), '智能命名', '只给还没生成的补名字，已生成好的不动'],
    // A "done" row that just kept its old name still counts as remaining.
    ['done row that kept its old name', [...named(2), row({ name: 'DSC_1.jpg', suggested: 'DSC_1', status: 'done' })], '继续生成 · 剩 1', '只给还没生成的补名字，已生成好的不动'],
  ])('%s', (_, items, label, title) => {
    const remaining = remainingCount(items);
    expect(namingButtonLabel(remaining, items.some((it) => !!it.suggested))).toBe(label);
    expect(namingButtonTitle(remaining)).toBe(title);
  });
});

describe('rename counter', () => {
  it.each([
    [0, ''],
    [29, ''],
    [30, ' · 约省 10 分钟'],
    [179, ' · 约省 60 分钟'],
    [180, ' · 约省 1.0 小时'],
    [1234, ' · 约省 6.9 小时'],
  ])('%i files', (count, text) => expect(timeSavedText(count)).toBe(text));
});

describe('re-generating the selection', () => {
  const items = [
    row({ name: 'IMG_1.HEIC', pairId: 'p1', pairMain: true }),
    row({ name: 'IMG_1.MOV', pairId: 'p1', pairMain: false }),
    row({ name: 'a.jpg' }),
    row({ name: 'DSC_2.JPG', pairId: 'p2', pairMain: false }), // its main file is not in the batch
  ];
  it.each([
    ['a partner alone names its main file', [1], [0]],
    ['both files of a pair name the main file once', [0, 1], [0]],
    ['plain rows stay as they are', [2, 0], [0, 2]],
    ['a partner without a main file names itself', [3], [3]],
  ])('%s', (_, selected, want) => {
    expect([...regenerationSet(items, new Set(selected))].sort()).toEqual(want);
  });
});

describe('search', () => {
  const item = row({
    name: 'IMG_8842.JPG',
    suggested: '杭州西湖日落',
    summary: '夕阳下的湖面',
    gps: '浙江省杭州市',
    landmark: '雷峰塔',
    date: '2024-09-12',
    error: '',
    person: '小美',
  });
  it('looks in every fact of the row, the final name included, case-insensitively', () => {
    const text = rowSearchText(item, '2024-09-12_杭州西湖日落');
    for (const q of ['img_8842', '西湖', '夕阳', '浙江', '雷峰塔', '2024-09-12_杭州', '小美']) expect(text).toContain(q);
    expect(text).not.toMatch(/ {2}/); // empty facts leave no gaps
  });
  it('keeps batch indexes and matches everything on an empty query', () => {
    const items = [row({ name: 'a.jpg' }), item, row({ name: 'b.jpg' })];
    expect(visibleRowsOf(items, [], '西湖').map(([, i]) => i)).toEqual([1]);
    expect(visibleRowsOf(items, [], '').length).toBe(3);
  });
});

describe('name boxes', () => {
  it.each([
    ['an edit differing from the AI name', ' 西湖 ', '西湖日落 ', { ai: '西湖', user: '西湖日落' }],
    ['unchanged', '西湖', ' 西湖', null],
    ['cleared', '西湖', '  ', null],
    ['no AI name', undefined, '西湖', null],
  ])('blur: %s', (_, ai, typed, want) => expect(correctionOnBlur(ai, typed)).toEqual(want));

  it("typing in a pair's main file names its partner too, as typed", () => {
    const items = [
      row({ name: 'a.CR3', pairId: 'p1', pairMain: true }),
      row({ name: 'a.JPG', pairId: 'p1', pairMain: false }),
      row({ name: 'b.jpg' }),
    ];
    expect(withTypedName(items, 0, ' 日落').map((it) => it.suggested)).toEqual([' 日落', ' 日落', '']);
    expect(withTypedName(items, 2, '山').map((it) => it.suggested)).toEqual(['', '', '山']);
  });
});

describe('feedback mail', () => {
  it.each([
    ['', '（请在这里写下你的反馈）'],
    ['A&B=1?\n第二行 #2 100%', 'A&B=1?\n第二行 #2 100%'],
  ])('body of %j arrives intact', (text, body) => {
    const url = feedbackMailto('me@example.com', text);
    expect(url.startsWith('mailto:me@example.com?')).toBe(true);
    const q = new URLSearchParams(url.slice(url.indexOf('?') + 1));
    expect(q.get('subject')).toBe('灵序坊反馈');
    expect(q.get('body')).toBe(body);
    expect([...q.keys()]).toEqual(['subject', 'body']);
  });
});

describe('recent folder labels', () => {
  it('are the last folder of the path, whole even when it ends in a backslash byte', () => {
    // GBK 運 as the shell hands it over: DF escaped, then its second byte 0x5C.
    const gbk = `${String.fromCodePoint(0x10ffdf)}\\`;
    expect([folderLabel('/photos/2024/'), folderLabel(`/photos/${gbk}`), folderLabel('/photos/a\\b')]).toEqual(['2024', gbk, 'a\\b']);
  });
});
