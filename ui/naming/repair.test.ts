import { describe, expect, it } from 'vitest';
import {
  calibrateWithFileName,
  condensePhrase,
  filterUnstatedWords,
  parseChineseNumber,
  repairLazyName,
  sceneWordFromFileName,
} from './repair';

describe('filterUnstatedWords', () => {
  it.each([
    ['情侣花田合影', '', true, '两人花田合影'],
    ['情侣花田合影', '情侣写真', true, '情侣花田合影'],
    ['一家四口海边', '', true, '四人海边合影'],
    ['一家口海边合照', '', true, '多人海边合照'],
    ['12人年会合影', '', true, '多人合影'],
    ['女老师讲课', '', true, '女生讲课'],
    ['男医生查房', '', true, '男生查房'],
    ['讲台上的老师', '', true, '讲台上人'],
    ['CEO发言', '', true, '人发言'],
    ['ceo发言', '', true, 'ceo发言'],
    ['老师讲课', '听老师讲课', true, '老师讲课'],
    ['婚礼后合影', '', true, '合影'],
    ['婚礼后合影', '婚礼跟拍', true, '婚礼后合影'],
    ['婚礼现场毕业照', '', true, '现场毕业照'],
    ['同事聚餐和朋友', '', true, '多人和朋友合影'],
    ['三个情侣', '', false, '三个两人'],
    ['三情侣', '', true, '两人合影'],
    ['两人俩海边', '', false, '两人海边'],
    ['四人海边', '', true, '四人海边'],
    ['十二位游客', '', true, '多人游客合影'],
  ])('%s (user %s, name mode %s) → %s', (text, user, nameMode, expected) => {
    expect(filterUnstatedWords(text, user, nameMode)).toBe(expected);
  });

  it.each([
    ['情侣在海边散步', '两人在海边散步'],
    ['7人在海边', '7人在海边'],
    ['一家四口在海边', '四人在海边'],
  ])('summary mode never appends 合影 nor turns counts into 多人: %s', (text, expected) => {
    expect(filterUnstatedWords(text, '', false)).toBe(expected);
  });

  it('tidies white space and a dangling 的', () => {
    expect(filterUnstatedWords('  的花田   里的  ', '', false)).toBe('花田 里');
  });
});

describe('parseChineseNumber', () => {
  it.each([
    ['12', 12],
    ['十', 10],
    ['十二', 12],
    ['三十', 30],
    ['三十五', 35],
    ['两', 2],
    ['两十', 0],
    [' 七 ', 7],
    ['零', 0],
    ['百', 0],
    ['', 0],
  ])('%s → %i', (text, value) => {
    expect(parseChineseNumber(text)).toBe(value);
  });
});

describe('condensePhrase', () => {
  it.each([
    ['一群穿白裙的女子站在花田里合影', '一群穿白裙女子站花田里合影'],
    ['她们正在一起拿着奶茶', '拿奶茶'],
    ['穿着红色连衣裙的女子坐在湖边的长椅上看书', '穿红色连衣裙女子坐湖边长椅上'],
    ['一群穿着白色长裙的年轻女子在盛开的花田中间一起开心地合影留念', '一群穿白色长裙年轻女子盛开花'],
  ])('%s → %s', (clause, expected) => {
    expect(condensePhrase(clause)).toBe(expected);
  });
});

describe('repairLazyName', () => {
  it.each([
    ['group-lazy name from a group clause', '合影', '一群穿白裙的女子站在花田里合影，笑得很开心。', 'IMG_0001.jpg', '一群穿白裙女子站花田里合影'],
    ['instruction echo removed', '花田合影_4–14 字', '', 'IMG_0001.jpg', '花田合影'],
    ['echo of 中文优先 and 句式', '按句式写，石桥夜景，中文优先', '', 'IMG_0001.jpg', '石桥夜景'],
    ['single-lazy from a dress clause', '自拍', '阳光很好，穿着红色连衣裙的女子坐在车前看手机。', 'IMG_0001.jpg', '穿红色连衣裙女子坐车前看手机'],
    ['group clause too short after condensing keeps looking', '多人', '大家笑，一群穿蓝衣的男生们围坐在桌前聚餐。', 'IMG_0001.jpg', '一群穿蓝衣男生们围坐桌前聚餐'],
    ['lazy without a usable clause stays', '合影', '天气很好。', 'IMG_0001.jpg', '合影'],
    ['not lazy: untouched', '红裙女子回头', '一群穿白裙的女子站在花田里合影。', 'IMG_0001.jpg', '红裙女子回头'],
    ['copy of the old stem replaced from an object clause', '西湖断桥夜景', '夜色很美，断桥上挂着灯笼。', '20240501_西湖断桥夜景_03.jpg', '断桥上挂着灯笼'],
    ['calibrated against the file name', '一群白色长裙女子花田合影', '', '花树小道.jpg', '一群白色长裙女子花树小道合影'],
  ])('%s', (_label, name, summary, file, expected) => {
    expect(repairLazyName(name, summary, file)).toBe(expected);
  });

  it('a long group clause is condensed and cut to 14 units', () => {
    const summary = '一群穿着白色长裙的年轻女子在盛开的郁金香花田中间一起开心地合影留念。';
    expect(repairLazyName('多人合影', summary, 'IMG_0001.jpg')).toBe('一群穿白色长裙年轻女子盛开郁');
  });
});

describe('sceneWordFromFileName', () => {
  it.each([
    ['花树小道合影.jpg', '花树小道'],
    ['IMG_2024_相册导出.jpg', ''],
    ['2024-西湖-断桥残雪.jpg', '断桥残雪'],
    ['【古城墙】(江边照).png', '江边'],
    ['郁金香花田 微信图片.jpg', '郁金香花田'],
    ['IMG_0001.jpg', ''],
    ['西湖图.jpg', '西湖'],
    ['湖图.jpg', ''],
  ])('%s → %s', (file, scene) => {
    expect(sceneWordFromFileName(file)).toBe(scene);
  });
});

describe('calibrateWithFileName', () => {
  it.each([
    ['一群白色长裙女子花田合影', '花树小道.jpg', '一群白色长裙女子花树小道合影'],
    ['凤凰古城虹桥', '凤凰古城沱江.jpg', '凤凰古城沱江'],
    ['凤凰古城', '凤凰古城沱江.jpg', '凤凰古城'],
    ['一群白色长裙年轻女子花田合影', '花树小道.jpg', '白色长裙年轻女子花树小道合影'],
    ['一群白色长裙年轻女子们花田合影', '花树小道.jpg', '一群白色长裙年轻女子们花田合影'],
    ['凤凰古城女子', '凤凰古城沱江.jpg', '凤凰古城女子'],
    ['凤凰古城虹桥', '凤凰古城沱江夜景.jpg', '凤凰古城沱江'],
    ['花树小道合影', '花树小道.jpg', '花树小道合影'],
    ['红裙女子回头', 'IMG_0001.jpg', '红裙女子回头'],
  ])('%s with %s → %s', (name, file, expected) => {
    expect(calibrateWithFileName(name, file)).toBe(expected);
  });

  // Replacement patterns in the user's file name are text, not instructions.
  it.each(['$&', '$`', "$'", '$$', '$1'])('a scene word holding %s is inserted as written', (pattern) => {
    const file = `花${pattern}田小道.jpg`;
    expect(sceneWordFromFileName(file)).toBe(`花${pattern}田小道`);
    expect(calibrateWithFileName('两人花田合影', file)).toBe(`两人花${pattern}田小道合影`);
  });

  it('a folder name with a dot does not cut the scene word', () => {
    expect(sceneWordFromFileName('/相册/2024.06/西湖断桥')).toBe('西湖断桥');
  });
});
