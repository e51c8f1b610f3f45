import { describe, expect, it, vi } from 'vitest';
import {
  DEFAULT_STYLE_TEXT,
  LEARNED_KEY,
  STYLE_PREF_KEY,
  STYLE_PRESETS,
  customStylePref,
  loadLearnedCorrections,
  loadStylePref,
  rememberCorrection,
  saveStylePref,
  styleTextOrDefault,
} from './style';
import { memoryLocalStorage } from '../../tests/ui-support/storage';

const store = memoryLocalStorage();

describe('style preference', () => {
  it('a first start gives the default and the default sentence', () => {
    const pref = loadStylePref();
    expect(pref).toEqual({ presetId: 'default', text: '' });
    expect(styleTextOrDefault(pref)).toBe(DEFAULT_STYLE_TEXT);
  });

  it('picking a preset stores "custom" and its text', () => {
    const people = STYLE_PRESETS.find((p) => p.label === '以人为主')!;
    saveStylePref(customStylePref(loadStylePref(), people.text));
    expect(JSON.parse(store.getItem(STYLE_PREF_KEY)!)).toEqual({ presetId: 'custom', text: '以人为主，写清楚几个人、正在做什么动作' });
    expect(styleTextOrDefault(loadStylePref())).toBe('以人为主，写清楚几个人、正在做什么动作');
  });

  it.each([
    ['only spaces', JSON.stringify({ presetId: 'custom', text: '   ' }), { presetId: 'custom', text: '   ' }, DEFAULT_STYLE_TEXT],
    ['a number as text', JSON.stringify({ presetId: 'custom', text: 42 }), { presetId: 'default', text: '' }, DEFAULT_STYLE_TEXT],
    ['bad JSON', '{presetId:', { presetId: 'default', text: '' }, DEFAULT_STYLE_TEXT],
    ['an array', '[]', { presetId: 'default', text: '' }, DEFAULT_STYLE_TEXT],
    ['extra fields carried along', JSON.stringify({ presetId: 'custom', text: ' 短一点 ', v: 2 }), { presetId: 'custom', text: ' 短一点 ', v: 2 }, '短一点'],
  ])('stored %s', (_label, raw, pref, styleText) => {
    store.setItem(STYLE_PREF_KEY, raw);
    expect(loadStylePref()).toEqual(pref);
    expect(styleTextOrDefault(loadStylePref())).toBe(styleText);
  });

  it('a failed write keeps the old value; missing or throwing storage gives the default', () => {
    saveStylePref({ presetId: 'custom', text: '旧' });
    store.failWrites = true;
    expect(() => saveStylePref({ presetId: 'custom', text: '新' })).not.toThrow();
    expect(loadStylePref().text).toBe('旧');

    vi.stubGlobal('localStorage', undefined);
    expect(loadStylePref()).toEqual({ presetId: 'default', text: '' });
    expect(() => saveStylePref({ presetId: 'custom', text: '新' })).not.toThrow();

    const throwing = {
      getItem() {
        throw new Error('SecurityError');
      },
      setItem() {
        throw new Error('SecurityError');
      },
    };
    vi.stubGlobal('localStorage', throwing);
    expect(loadStylePref()).toEqual({ presetId: 'default', text: '' });
  });
});

describe('learned corrections', () => {
  const stored = () => JSON.parse(store.getItem(LEARNED_KEY)!) as Array<{ ai: string; user: string; at: number }>;

  it('the same correction twice is stored once; another one goes in front', () => {
    vi.spyOn(Date, 'now').mockReturnValue(1000);
    rememberCorrection('花田合影', '小雨花田写真');
    rememberCorrection('花田合影', '小雨花田写真');
    expect(stored()).toEqual([{ ai: '花田合影', user: '小雨花田写真', at: 1000 }]);
    rememberCorrection('花田合影', '小雨郁金香');
    expect(stored().map((e) => e.user)).toEqual(['小雨郁金香', '小雨花田写真']);
    vi.restoreAllMocks();
  });

  it('the 21st distinct correction pushes the oldest out', () => {
    for (let i = 1; i <= 21; i++) rememberCorrection(`名${i}`, `改${i}`);
    const list = stored();
    expect(list).toHaveLength(20);
    expect(list[0].ai).toBe('名21');
    expect(list[19].ai).toBe('名2');
  });

  it('the prompt gets the three newest valid entries, untrimmed', () => {
    store.setItem(
      LEARNED_KEY,
      JSON.stringify([
        { ai: '甲', user: '  ', at: 6 },
        { ai: ' 乙 ', user: '乙改', at: 5 },
        'not a record',
        { ai: '丙', user: 3, at: 4 },
        { ai: '丁', user: '丁改', at: 3 },
        { ai: '戊', user: '戊改' },
        { ai: '己', user: '己改', at: 1 },
      ]),
    );
    expect(loadLearnedCorrections()).toEqual([
      { ai: ' 乙 ', user: '乙改', at: 5 },
      { ai: '丁', user: '丁改', at: 3 },
      { ai: '戊', user: '戊改', at: 0 },
    ]);
  });

  it.each([
    ['missing', null],
    ['bad JSON', '[{'],
    ['not an array', '{"ai":"a","user":"b"}'],
  ])('a %s store gives no corrections', (_label, raw) => {
    if (raw !== null) store.setItem(LEARNED_KEY, raw);
    expect(loadLearnedCorrections()).toEqual([]);
  });

  it('a non-array store is replaced by the new correction; bad JSON and failed writes are ignored', () => {
    store.setItem(LEARNED_KEY, '{"x":1}');
    rememberCorrection('a', 'b');
    expect(stored().map((e) => e.ai)).toEqual(['a']);

    store.setItem(LEARNED_KEY, '[{');
    expect(() => rememberCorrection('c', 'd')).not.toThrow();
    expect(store.getItem(LEARNED_KEY)).toBe('[{');

    store.setItem(LEARNED_KEY, '[]');
    store.failWrites = true;
    expect(() => rememberCorrection('e', 'f')).not.toThrow();
    expect(store.getItem(LEARNED_KEY)).toBe('[]');

    vi.stubGlobal('localStorage', undefined);
    expect(() => rememberCorrection('g', 'h')).not.toThrow();
    expect(loadLearnedCorrections()).toEqual([]);
  });
});
