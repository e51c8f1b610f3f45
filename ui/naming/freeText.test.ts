import { describe, expect, it } from 'vitest';
import {
  alignTimeWord,
  cleanName,
  collapseRepeats,
  isCopyOfOldName,
  isLazyName,
  oldNameStem,
  parseFreeAnswer,
  stripLabels,
} from './freeText';

describe('parseFreeAnswer', () => {
  it.each([
    ['labelled lines: summary starts at 描述：, name is only its line', '文件名：花田合影\n内容描述：一群人在花田里拍照。', '花田合影', '一群人在花田里拍照。'],
    ['JSON with 文件名 and 摘要', '{"文件名": "西湖断桥夜景", "摘要": "断桥上灯火通明。"}', '西湖断桥夜景', '断桥上灯火通明。'],
    ['JSON wrapped in words and a fence', '好的：\n```json\n{"name": "红裙女子回头", "summary": "她回头一笑。"}\n```', '红裙女子回头', '她回头一笑。'],
    ['empty JSON name counts as present and falls back to the labelled lines', '名称：花田合影\n{"name": "", "文件名": "别的名字"}', '花田合影', ''],
    ['no labels: the whole text is the name', '一群白裙女子花田合影', '一群白裙女子花田合影', ''],
    ['bold markers and any letter case of labels', '**Name:** 石桥夜景\n**Summary:** 桥下流水。', '石桥夜景', '桥下流水。'],
    ['a name label inside the summary ends it', '内容：两人在海边散步。文件名：海边散步', '', '两人在海边散步。'],
    ['blank answer', '  ** ', '', ''],
  ])('%s', (_label, answer, name, summary) => {
    expect(parseFreeAnswer(answer)).toEqual({ name, summary });
  });

  it('cuts an unlabelled name to 80 units and the summary to 200', () => {
    expect(parseFreeAnswer('花'.repeat(100)).name).toBe('花'.repeat(80));
    expect(parseFreeAnswer(`名称：海边\n摘要：${'海'.repeat(300)}`).summary).toBe('海'.repeat(200));
  });
});

describe('stripLabels', () => {
  it.each([
    ['主题：花田', '花田'],
    ['名称: 文件名：花田', '花田'],
    ['主题_花田', '_花田'],
    ['花田_SCENE_主题_合影', '花田___合影'],
    ['场景之美', '场景之美'],
  ])('%s → %s', (input, expected) => {
    expect(stripLabels(input)).toBe(expected);
  });
});

describe('cleanName', () => {
  it.each([
    ['**文件名：**「一群白裙女子花田合影」。', '一群白裙女子花田合影'],
    ['花田合影_02', '花田合影'],
    ['IMG_1234.jpg', 'IMG_1234'],
    ['红裙女子/回头', '红裙女子_回头'],
    ['主题_花田', '花田'],
    ['“石桥”夜景.HEIC', '石桥夜景'],
    ['写着的招牌的的下面', '的招牌的下面'],
    ['一群的女子', '女子'],
    ['一群的人', '一群的人'],
    ['那啥花田啥的合影', '花田合影'],
    ['a:b*c?d<e>f|g', 'a_b_c_d_e_f_g'],
    ['，_花田合影_。', '花田合影'],
  ])('%s → %s', (input, expected) => {
    expect(cleanName(input)).toBe(expected);
  });

  it('turns nothing into "" and cuts to 80 units without splitting a surrogate pair', () => {
    expect(cleanName(undefined)).toBe('');
    expect(cleanName(null)).toBe('');
    expect(cleanName('花'.repeat(90))).toHaveLength(80);
    expect(cleanName('花'.repeat(79) + '😀')).toBe('花'.repeat(79));
  });
});

describe('oldNameStem and isCopyOfOldName', () => {
  it.each([
    ['20240501_西湖断桥夜景_03.jpg', '西湖断桥夜景'],
    ['IMG_0001.jpg', ''],
    ['海边.jpg', ''],
    ['20240501-花树小道合影.jpeg', '花树小道合影'],
  ])('oldNameStem(%s) = %s', (file, stem) => {
    expect(oldNameStem(file)).toBe(stem);
  });

  it.each([
    ['西湖断桥夜景2', '西湖断桥夜景', true],
    ['西湖断桥夜景里的一群游客合影', '西湖断桥夜景', false],
    ['西湖 断桥·夜景', '西湖断桥夜景', true],
    ['西湖断桥夜景', '', false],
    ['海边', '海边', false],
    ['红裙女子回头', '西湖断桥夜景', false],
  ])('isCopyOfOldName(%s, %s) = %s', (name, stem, expected) => {
    expect(isCopyOfOldName(name, stem)).toBe(expected);
  });
});

describe('isLazyName', () => {
  it.each([
    ['多人合影', true],
    ['一群合影', true],
    [' 自拍 ', true],
    ['', true],
    ['特写', true],
    ['单人自拍', true],
    ['合影留念', false],
    ['单人自拍照', false],
    ['多人一群合影', false],
  ])('%s → %s', (name, expected) => {
    expect(isLazyName(name)).toBe(expected);
  });
});

describe('collapseRepeats', () => {
  it.each([
    ['花田合影，花田合影，花田合影', '花田合影'],
    ['哈哈哈哈哈哈', '哈哈'],
    ['花田合影，花田合影', '花田合影，花田合影'],
    ['哈哈哈哈', '哈哈哈哈'],
    ['海边散步、 海边散步, 海边散步，然后回家', '海边散步，然后回家'],
    ['桥，，、水，', '桥，水'],
  ])('%s → %s', (input, expected) => {
    expect(collapseRepeats(input)).toBe(expected);
  });
});

describe('alignTimeWord', () => {
  it.each([
    ['西湖断桥', '傍晚的断桥人很多。', '黄昏西湖断桥'],
    ['清晨西湖断桥', '夜色里的断桥。', '夜晚西湖断桥'],
    ['西湖断桥', '下午出发，黄昏到达。', '黄昏西湖断桥'],
    ['一群白裙女子花田里拍照合影', '上午的花田。', '一群白裙女子花田里拍照合影'],
    ['夜晚西湖断桥', '夜幕下的断桥。', '夜晚西湖断桥'],
    ['西湖断桥', '', '西湖断桥'],
    ['西湖断桥', '断桥上人很多。', '西湖断桥'],
  ])('%s + %s → %s', (name, summary, expected) => {
    expect(alignTimeWord(name, summary)).toBe(expected);
  });
});
