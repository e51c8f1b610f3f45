import { describe, expect, it } from 'vitest';
import {
  bestSummaryPhrase,
  composeName,
  cutAtWordBoundary,
  detectActivity,
  detectScene,
  dropGenericPersonWords,
  dropUnstatedOccasions,
  occasionStated,
  personAliases,
  phraseScore,
  placeFromFileName,
  stripPersonPrefix,
  timeOfDayWord,
  trimSeparators,
  trimTimeWord,
  type ComposeNameOptions,
} from './compose';
import { DEFAULT_STYLE_TEXT } from './style';

describe('composeName', () => {
  const style = { userText: `${DEFAULT_STYLE_TEXT} `, prefText: DEFAULT_STYLE_TEXT };
  it.each<[string, string, ComposeNameOptions, string]>([
    ['person in front, the style piece 4–14 not in the name', '红裙女子回头', { ...style, star: '小雨' }, '小雨_红裙女子回头'],
    ['a stated activity is added', '红裙女子回头', { star: '小雨', userText: `${DEFAULT_STYLE_TEXT} 周末露营`, prefText: DEFAULT_STYLE_TEXT }, '小雨_露营_红裙女子回头'],
    ['a photo-style activity is not added', '红裙女子回头', { star: '小雨', userText: `${DEFAULT_STYLE_TEXT} 毕业旅拍`, prefText: DEFAULT_STYLE_TEXT }, '小雨_红裙女子回头'],
    ['a photo-style activity is removed from the name', '红裙女子回头旅拍', { star: '小雨', userText: `${DEFAULT_STYLE_TEXT} 毕业旅拍`, prefText: DEFAULT_STYLE_TEXT }, '小雨_红裙女子回头'],
    ['generic activity and the leading 的 go', '散步的红裙女子', {}, '红裙女子'],
    ['unstated occasion removed, 合影 alone is generic, no summary', '婚礼现场合影', { userText: '周末' }, '合影'],
    ['unstated occasion removed, best clause of the summary', '婚礼现场合影', { summary: '一群人站在草坪上合影，笑得很开心。' }, '人站在草坪上合影'],
    ['stated occasion stays', '婚礼现场合影', { userText: '表姐的婚礼' }, '婚礼现场合影'],
    ['a family word states the occasion', '新娘敬酒', { userText: '婚宴' }, '新娘敬酒'],
    ['shot-kind name replaced by the best clause', '自拍', { summary: '她站在红色汽车前拍照，阳光很好。' }, '站在红色汽车前拍照'],
    ['a concrete name with a shot word stays', '车前摆拍', { userText: DEFAULT_STYLE_TEXT, prefText: DEFAULT_STYLE_TEXT }, '车前摆拍'],
    ['empty name and no summary', '', {}, '现场'],
    ['person aliases removed from the name', '小雨在湖边', { star: '主角：小雨' }, '小雨_湖边'],
    ['person with a count word', '两位老人在公园', { star: '两位老人' }, '两位老人_公园'],
    ['leading 在 before a Chinese character goes', '在石桥上回头', {}, '石桥上回头'],
    ['forbidden characters become _', '红裙:女子/回头?', {}, '红裙_女子_回头_'],
    ['the activity equals the person part once', '露营', { star: '露营', userText: '露营' }, '露营'],
  ])('%s', (_label, name, options, expected) => {
    expect(composeName(name, options)).toBe(expected);
  });

  it('with a known person, the generic person words go afterwards', () => {
    const composed = composeName('红裙女子回头', { star: '小雨', userText: `${DEFAULT_STYLE_TEXT} `, prefText: DEFAULT_STYLE_TEXT });
    expect(dropGenericPersonWords(composed, '小雨')).toBe('小雨_红裙回头');
  });

  it('keeps trailing dots and spaces off the end', () => {
    expect(composeName('石桥夜景. .', {})).toBe('石桥夜景');
  });
});

describe('word detection', () => {
  it.each([
    ['周末露营', '露营'],
    ['随手拍照记录', '随手拍照'],
    ['毕业旅拍', '旅拍'],
    ['   ', ''],
    ['', ''],
    ['在家', ''],
  ])('detectActivity(%s) = %s', (text, word) => {
    expect(detectActivity(text)).toBe(word);
  });

  it.each([
    ['表姐婚礼现场', '婚礼现场'],
    ['公司年会', '公司年会'],
    ['毕业季', '毕业季'],
    ['周末出游', ''],
  ])('detectScene(%s) = %s', (text, word) => {
    expect(detectScene(text)).toBe(word);
  });

  it.each([
    ['婚礼现场', '婚礼', true],
    ['婚礼现场', '周末', false],
    ['新郎', '婚纱照', true],
    ['开业剪彩', '开业', true],
    ['颁奖典礼', '公司年会', true],
    ['春游', '春天', false],
  ])('occasionStated(%s, %s) = %s', (word, context, expected) => {
    expect(occasionStated(word, context)).toBe(expected);
  });

  it('dropUnstatedOccasions removes every occurrence, longest first', () => {
    expect(dropUnstatedOccasions('婚礼现场婚礼合影', '')).toBe('合影');
    expect(dropUnstatedOccasions('毕业合影', '毕业')).toBe('毕业合影');
  });
});

describe('person helpers', () => {
  it.each([
    ['主角：小雨', '小雨'],
    ['谁: _小雨- ', '小雨'],
    ['小雨', '小雨'],
    ['', ''],
  ])('stripPersonPrefix(%s) = %s', (text, expected) => {
    expect(stripPersonPrefix(text)).toBe(expected);
  });

  it.each([
    ['小雨', ['小雨']],
    ['主角：小雨和小风', ['小雨和小风']],
    ['小雨、两位老人', ['小雨、两位老人', '小雨', '老人']],
    ['王', []],
    ['', []],
  ])('personAliases(%s)', (person, aliases) => {
    expect(personAliases(person)).toEqual(aliases);
  });
});

describe('summary phrases', () => {
  it.each([
    ['__-花田--合影_', '花田_合影'],
    ['的，花田  合影 、', '花田 合影'],
  ])('trimSeparators(%s) = %s', (text, expected) => {
    expect(trimSeparators(text)).toBe(expected);
  });

  it.each([
    ['站在红色汽车前拍照', 5],
    ['阳光很好', 1],
    ['这是一张拿手机的照片', 3 - 1 + 2],
    ['天空', 0],
  ])('phraseScore(%s) = %i', (clause, score) => {
    expect(phraseScore(clause)).toBe(score);
  });

  it.each([
    ['短句', '短句'],
    ['一二三四五六七八九十一二三的四五六七八九', '一二三四五六七八九十一二三'],
    ['一二三四五的六七八九十一二三四五六七八九', '一二三四五的六七八九十一二三四五六七'],
  ])('cutAtWordBoundary(%s)', (text, expected) => {
    expect(cutAtWordBoundary(text, 18)).toBe(expected);
  });

  it.each([
    ['她站在红色汽车前拍照，阳光很好。', '站在红色汽车前拍照'],
    ['在画面中一位穿着红裙的女子回头，好。', '穿着红裙的女子回头'],
    ['他们的车停在门口。', '车停在门口'],
    ['   ', ''],
    ['好，对。', ''],
  ])('bestSummaryPhrase(%s) = %s', (summary, expected) => {
    expect(bestSummaryPhrase(summary)).toBe(expected);
  });
});

describe('dropGenericPersonWords', () => {
  it.each([
    ['小雨_一群白裙女子花田合影', '小雨', '小雨_白裙花田合影'],
    ['女子', '小雨', '女子'],
    ['小雨_一群白裙女子花田合影', '', '小雨_一群白裙女子花田合影'],
    ['  一群男生打球 ', '小风', '打球'],
    ['小雨_男子_女子_湖边', '小雨', '小雨_湖边'],
  ])('%s with %s → %s', (name, person, expected) => {
    expect(dropGenericPersonWords(name, person)).toBe(expected);
  });
});

describe('timeOfDayWord', () => {
  it.each([
    [4, 59, '夜晚'],
    [5, 0, '清晨'],
    [7, 59, '清晨'],
    [8, 0, '上午'],
    [10, 59, '上午'],
    [11, 0, '午后'],
    [16, 59, '午后'],
    [17, 0, '黄昏'],
    [18, 59, '黄昏'],
    [19, 0, '夜晚'],
    [0, 0, '夜晚'],
  ])('%i:%i → %s', (hour, minute, word) => {
    expect(timeOfDayWord(new Date(2024, 4, 1, hour, minute))).toBe(word);
  });

  it('gives "" for a missing or invalid date', () => {
    expect(timeOfDayWord(null)).toBe('');
    expect(timeOfDayWord(undefined)).toBe('');
    expect(timeOfDayWord(new Date('not a date'))).toBe('');
  });
});

describe('trimTimeWord', () => {
  it.each([
    ['一群白裙女子黄昏花田里合影', '黄昏', '一群白裙女子黄昏花田里合影'], // 14: kept
    ['一群白裙女子黄昏在花田里的合影', '黄昏', '一群白裙女子在花田里的合影'], // 15: removed
    ['黄昏_一群白裙女子在花田里的合影', '黄昏', '一群白裙女子在花田里的合影'],
    ['小雨_黄昏的石桥一二三四五六七八', '', '小雨_黄昏的石桥一二三四五六七八'],
    ['黄昏的桥一二三四五六七八九十一', '夜晚', '黄昏的桥一二三四五六七八九十一'],
    ['黄昏黄昏黄昏黄昏黄昏黄昏黄昏黄昏', '黄昏', '黄昏黄昏黄昏黄昏黄昏黄昏黄昏'],
    ['黄昏_的_的_的_的_的_的_的_的_的', '黄昏', '黄昏_的_的_的_的_的_的_的_的_的'],
  ])('%s without %s → %s', (name, word, expected) => {
    expect(trimTimeWord(name, word)).toBe(expected);
  });
});

describe('placeFromFileName', () => {
  it.each([
    ['2024西湖公园游玩.jpg', '西湖公园'],
    ['在丽江古城拍照.jpg', '丽江古城'],
    ['凤凰古城墙.jpg', ''],
    ['黄山风景区.jpg', ''],
    ['IMG_0001.jpg', ''],
    ['西湖公园_20240501_01.jpg', '西湖公园'],
    ['IMG_2024-游鼓浪屿海滩-01.jpg', '鼓浪屿海滩'],
    ['我们一家人去了很远的地方玩的景区照片.jpg', ''],
    ['周末-南锣鼓巷老街夜景.png', '南锣鼓巷老街'],
  ])('%s → %s', (file, place) => {
    expect(placeFromFileName(file)).toBe(place);
  });
});
