import { describe, expect, it } from 'vitest';
import {
  DEFAULT_TEMPLATE,
  FIELD_HINTS,
  TEMPLATE_FIELDS,
  TEMPLATE_PRESETS,
  TEMPLATE_STORAGE_KEY,
  composeFromTemplate,
  customTemplate,
  dedupeNames,
  finalNames,
  loadNamingTemplate,
  sanitizeFileName,
  saveNamingTemplate,
  templateFromPreset,
  templateSummary,
  templateValues,
  toggleTemplateField,
  type NamingTemplate,
} from './template';
import type { FileItem } from './types';
import { fileRow } from '../../tests/ui-support/batch';

const general = templateFromPreset(TEMPLATE_PRESETS[0]);
const media = templateFromPreset(TEMPLATE_PRESETS[1]);
const mediaIdx = templateFromPreset(TEMPLATE_PRESETS[2]);

const row = (name: string, extra: Partial<FileItem> = {}): FileItem => fileRow(`/photos/${name}`, { status: 'pending', ...extra });

describe('presets and fields', () => {
  it('a first start names by date and subject; the other presets add the place or a number', () => {
    const photo = [row('IMG_1.jpg', { suggested: '日落', gps: '杭州', date: '2024-09-12' })];
    expect(finalNames(photo, loadNamingTemplate({ getItem: () => null }))).toEqual(['2024-09-12_日落']);
    expect(TEMPLATE_PRESETS.map((p) => [p.name, finalNames(photo, templateFromPreset(p))[0]])).toEqual([
      ['通用', '2024-09-12_日落'],
      ['照片/视频', '20240912_杭州_日落'],
      ['照片/视频+序号', '20240912_日落_001'],
    ]);
  });

  it('fields toggled on in any order name the file in one fixed order, shown by their labels', () => {
    const all = [...TEMPLATE_FIELDS].reverse().reduce((t, f) => toggleTemplateField(t, f), { ...general, fields: [] } as NamingTemplate);
    expect(templateSummary(all)).toBe('日期_地点_项目_主题_类型_原名_序号_扩展名');
    expect(Object.keys(FIELD_HINTS).sort()).toEqual([...TEMPLATE_FIELDS].sort());
  });

  it('summarises a template by its labels', () => {
    expect(templateSummary(media)).toBe('日期_地点_主题');
    expect(templateSummary({ fields: ['orig', 'index'], separator: '-' })).toBe('原名-序号');
    expect(templateSummary({ fields: [], separator: '_' })).toBe('（无字段）');
  });

  it('toggling a field keeps canonical order and makes the template custom', () => {
    const t = toggleTemplateField(toggleTemplateField(general, 'index'), 'gps');
    expect(t).toEqual({ presetId: 'custom', fields: ['date', 'gps', 'subject', 'index'], separator: '_', dateFormat: 'YYYY-MM-DD' });
    expect(toggleTemplateField(t, 'date').fields).toEqual(['gps', 'subject', 'index']);
  });
});

describe('stored template', () => {
  const store = (value: string | null) => ({ getItem: (key: string) => (key === TEMPLATE_STORAGE_KEY ? value : null) });

  it.each<[string, string | null, NamingTemplate]>([
    ['missing', null, DEFAULT_TEMPLATE],
    ['not JSON', '{oops', DEFAULT_TEMPLATE],
    ['JSON null', 'null', DEFAULT_TEMPLATE],
    ['a valid template', JSON.stringify({ presetId: 'custom', fields: ['index', 'date'], separator: '-', dateFormat: 'YYYY' }), { presetId: 'custom', fields: ['date', 'index'], separator: '-', dateFormat: 'YYYY' }],
    ['unknown fields and a bad separator', JSON.stringify({ presetId: 'media', fields: ['subject', 'bogus'], separator: '/', dateFormat: 'YYYYMMDD' }), { presetId: 'media', fields: ['subject'], separator: '_', dateFormat: 'YYYYMMDD' }],
  ])('%s', (_label, stored, expected) => {
    expect(loadNamingTemplate(store(stored))).toEqual(expected);
  });

  it('survives unreadable and unwritable storage, and writes the whole record', () => {
    expect(loadNamingTemplate({ getItem: () => { throw new Error('denied'); } })).toEqual(DEFAULT_TEMPLATE);
    expect(() => saveNamingTemplate(media, { setItem: () => { throw new Error('full'); } })).not.toThrow();
    const written: Record<string, string> = {};
    saveNamingTemplate(media, { setItem: (k, v) => (written[k] = v) });
    expect(loadNamingTemplate(store(written[TEMPLATE_STORAGE_KEY]))).toEqual(media);
  });
});

describe('sanitizeFileName', () => {
  it.each<[string, unknown, string]>([
    ['forbidden characters', 'a\\b/c:d"e*f?g<h>i|j', 'a_b_c_d_e_f_g_h_i_j'],
    ['tabs and line breaks become "_"', 'a\tb\nc\u0000d', 'a_b_c_d'],
    ['white-space runs, ideographic and no-break spaces', 'a \u3000\u00A0 b', 'a b'],
    ['leading and trailing dots and spaces', ' ..名字.. ', '名字'],
    ['nothing', undefined, ''],
    ['only dots', '...', ''],
  ])('%s', (_label, input, expected) => {
    expect(sanitizeFileName(input)).toBe(expected);
  });

  it('cuts a 200-character subject to 140 and removes a dot or space left at the cut', () => {
    expect(sanitizeFileName('海'.repeat(200))).toBe('海'.repeat(140));
    expect(sanitizeFileName(`${'海'.repeat(138)}. ${'浪'.repeat(60)}`)).toBe('海'.repeat(138));
    expect(sanitizeFileName('abcdef', 4)).toBe('abcd');
  });

  it('never leaves half of a surrogate pair at the cut', () => {
    const out = sanitizeFileName(`${'a'.repeat(139)}😀tail`);
    expect(out).toBe('a'.repeat(139));
  });
});

describe('composeFromTemplate', () => {
  const values = (extra: Partial<ReturnType<typeof templateValues>> = {}) => ({
    orig: 'IMG_0001',
    ext: 'jpg',
    type: 'jpg',
    subject: '西湖日落',
    gps: '',
    date: '2024-09-12',
    ...extra,
  });

  it.each<[string, NamingTemplate, Partial<ReturnType<typeof templateValues>>, string]>([
    ['general', general, {}, '2024-09-12_西湖日落'],
    ['media without a position: no doubled separator', media, {}, '20240912_西湖日落'],
    ['media with a place', media, { gps: '杭州' }, '20240912_杭州_西湖日落'],
    ['no date drops the field', general, { date: undefined }, '西湖日落'],
    ['a date format outside the list drops the date', { ...general, dateFormat: 'DD/MM' }, {}, '西湖日落'],
    ['empty subject falls back to the old name', general, { subject: '' }, '2024-09-12_IMG_0001'],
    ['index with three digits', mediaIdx, { index: 7 }, '20240912_西湖日落_007'],
    ['index past 999', mediaIdx, { index: 1234 }, '20240912_西湖日落_1234'],
    ['index absent', mediaIdx, {}, '20240912_西湖日落'],
    ['type equal to the extension adds nothing', { ...general, fields: ['subject', 'type'] }, {}, '西湖日落'],
    ['type that differs is kept', { ...general, fields: ['subject', 'type'] }, { type: 'heic' }, '西湖日落_heic'],
    ['every field, "-" separator', { presetId: 'custom', fields: [...TEMPLATE_FIELDS], separator: '-', dateFormat: 'YYYY' }, { gps: '杭州', index: 3, project: '' }, '2024-杭州-西湖日落-IMG_0001-003-jpg'],
    ['parts are cleaned before joining', general, { subject: ' 西湖/日落. ' }, '2024-09-12_西湖_日落'],
    ['no fields: the cleaned old name', { ...general, fields: [] }, { orig: ' 旅行: 第一天 ' }, '旅行_ 第一天'],
    ['no fields, no old name: "file"', { ...general, fields: [] }, { orig: '' }, 'file'],
    ['a 140-character subject after a date: the joined name is cut to 140', general, { subject: '海'.repeat(140) }, `2024-09-12_${'海'.repeat(129)}`],
    ['a space at the joined name\'s cut is removed', general, { subject: `${'海'.repeat(128)} ${'浪'.repeat(20)}` }, `2024-09-12_${'海'.repeat(128)}`],
    ['no fields, old name of dots only: "file"', { ...general, fields: [] }, { orig: '..' }, 'file'],
  ])('%s', (_label, template, extra, expected) => {
    expect(composeFromTemplate(customTemplate(template), values(extra))).toBe(expected);
  });
});

describe('templateValues', () => {
  it.each<[string, Partial<FileItem>, string, string]>([
    ['a person already leading the subject is kept', { person: '小美', suggested: '小美_海边' }, '小美_海边', ''],
    ['a person is put in front with "_"', { person: '小美', suggested: '海边' }, '小美_海边', ''],
    ['a landmark already in the subject gives no place', { suggested: '雷峰塔夕照', landmark: '雷峰塔', gps: '杭州西湖' }, '雷峰塔夕照', ''],
    ['a landmark wins over the region text', { suggested: '夕照', landmark: '雷峰塔', gps: '杭州西湖' }, '夕照', '雷峰塔'],
    ['the region text without a landmark', { suggested: '夕照', gps: '杭州西湖' }, '夕照', '杭州西湖'],
  ])('%s', (_label, extra, subject, gps) => {
    const v = templateValues(row('IMG_1.JPG', extra));
    expect([v.subject, v.gps]).toEqual([subject, gps]);
  });

  it('takes the old name without its last extension and the extension as type', () => {
    expect(templateValues(row('a.b.tar.gz'))).toMatchObject({ orig: 'a.b.tar', ext: 'gz', type: 'gz' });
    expect(templateValues(row('README'))).toMatchObject({ orig: 'README', ext: 'README' });
    // A backslash is part of a Linux file name, not a folder separator.
    expect(templateValues(row('2024\\trip.jpg')).orig).toBe('2024\\trip');
    expect(finalNames([row('2024\\trip.jpg', { suggested: '海边' })], { ...general, fields: ['orig'] })).toEqual(['2024_trip']);
    expect(templateValues(row('x.jpg', { date: '' })).date).toBeUndefined();
  });

  it('keeps "_" after the person whatever the separator', () => {
    const item = row('a.jpg', { person: '小美', suggested: '海边', date: '2024-09-12' });
    expect(finalNames([item], { ...general, separator: '-' })).toEqual(['2024-09-12-小美_海边']);
  });
});

describe('dedupeNames', () => {
  it('numbers later duplicates and compares exactly', () => {
    expect(dedupeNames(['海边', '海边', '海边', 'Sea', 'sea'])).toEqual(['海边', '海边_01', '海边_02', 'Sea', 'sea']);
  });

  it('skips suffixes already taken and reuses "_99" when all are taken', () => {
    expect(dedupeNames(['a_01', 'a', 'a'])).toEqual(['a_01', 'a', 'a_02']);
    const crowd = ['b', ...Array.from({ length: 99 }, (_, i) => `b_${String(i + 1).padStart(2, '0')}`), 'b', 'b'];
    const out = dedupeNames(crowd);
    expect(out.slice(-2)).toEqual(['b_99', 'b_99']);
  });
});

describe('finalNames', () => {
  it('names three rows that come out as 海边 apart and leaves unnamed rows empty', () => {
    const items = [row('1.jpg', { suggested: '海边' }), row('2.jpg'), row('3.jpg', { suggested: '海边' }), row('4.jpg', { suggested: '海边' })];
    expect(finalNames(items, { ...general, fields: ['subject'] })).toEqual(['海边', '', '海边_01', '海边_02']);
  });

  it('numbers 1,200 rows in capture order, undated rows last', () => {
    const n = 1200;
    // List order is scrambled against capture time; every tenth row has no time.
    const items = Array.from({ length: n }, (_, i) => {
      const k = (i * 7) % n;
      return row(`IMG_${i}.jpg`, { suggested: '旅行', ts: k % 10 === 9 ? undefined : 1_700_000_000_000 + k * 1000 });
    });
    const names = finalNames(items, { ...mediaIdx, fields: ['index'] });
    const dated = items.map((it, i) => ({ ts: it.ts, name: names[i], i })).filter((x) => x.ts !== undefined);
    const undated = items.map((it, i) => ({ ts: it.ts, name: names[i], i })).filter((x) => x.ts === undefined);
    dated.sort((a, b) => (a.ts as number) - (b.ts as number));
    expect(dated.map((x) => x.name)).toEqual(dated.map((_, k) => String(k + 1).padStart(3, '0')));
    expect(undated.map((x) => x.name)).toEqual(undated.map((_, k) => String(dated.length + k + 1)));
    expect(new Set(names).size).toBe(n);
    expect(names).toContain('999');
    expect(names).toContain('1000');
    expect(names).toContain('1200');
  });

  it('keeps list order among equal capture times', () => {
    const items = [row('b.jpg', { suggested: 'b', ts: 5 }), row('a.jpg', { suggested: 'a', ts: 5 }), row('c.jpg', { suggested: 'c', ts: 1 })];
    expect(finalNames(items, { ...general, fields: ['index', 'subject'] })).toEqual(['002_b', '003_a', '001_c']);
  });

  it('gives a HEIC+MOV pair the HEIC stem, whatever the MOV suggested', () => {
    const heic = row('IMG_1.HEIC', { suggested: '海边日落', date: '2024-09-12', ts: 10, pairId: 'p1', pairMain: true });
    const mov = row('IMG_1.MOV', { suggested: '别的名字', date: '2024-09-12', ts: 10, pairId: 'p1', pairMain: false });
    const other = row('IMG_2.JPG', { suggested: '海边日落', date: '2024-09-12', ts: 20 });
    const names = finalNames([mov, other, heic], mediaIdx);
    expect(names).toEqual(['20240912_海边日落_001', '20240912_海边日落_002', '20240912_海边日落_001']);
  });

  it('leaves a partner empty when it or its main file has no name', () => {
    const main = row('A.NEF', { pairId: 'p2', pairMain: true });
    const partner = row('A.JPG', { suggested: '山', pairId: 'p2', pairMain: false });
    const quiet = row('B.JPG', { pairId: 'p3', pairMain: false });
    const quietMain = row('B.NEF', { suggested: '水', pairId: 'p3', pairMain: true });
    expect(finalNames([main, partner, quiet, quietMain], { ...general, fields: ['subject'] })).toEqual(['', '', '', '水']);
  });
});
