import { describe, expect, it } from 'vitest';
import { isLazyName } from './freeText';
import type { LearnedCorrection } from './style';
import {
  NAME_LIMIT,
  STRUCTURED_SCHEMA,
  buildStructuredPrompt,
  cleanWho,
  mentionsOtherLandmark,
  nameFromStructured,
  parseStructuredAnswer,
  sceneNotInSummary,
  type StructuredAnswer,
} from './structured';

// The prompt as the model must receive it, line by line.
const FIXED_HEAD = [
  '你是文件命名助手。看这张图，只输出一个 JSON 对象，字段含义：',
  '- count：画面人数，只许 "单人"|"两人"|"三人"|"多人"|"无人"。数不清就当多人；人影只有芝麻大算无人',
  '- who：人物穿搭+称谓，≤10 字，如「白色长裙女子们」「蓝衣女生」「灰西装男子」。穿搭每人只写一件最有辨识度的；一群人不许挑一个人当主角；无人留空',
  '- action：大家在做什么，≤6 字，如「花田合影」「溪边漫步」「围坐聚餐」。空动作（微笑/站着/看镜头）留空；看不清留空；绝不写画面里没发生的动作',
  '- thing：手里最有辨识度的大件道具，≤4 字，如「奶茶」「红包」，没有留空',
  '- scene：具体场景，≤8 字，只用眼睛看得见的普通词（石桥/木桥/溪流/古廊）。绝不凭感觉写著名地标（虹桥/跳岩/万名塔）——除非画面里有桥名牌、石碑等铁证，或原文件名明确写了它。count=无人时 scene 必填：写画面里最显眼的景物（金色玻璃罩/石阶/湖面），不许留空',
  '- time：画面真实光线，只许 ""|"清晨"|"上午"|"午后"|"黄昏"|"夜晚"。不确定就空；大太阳下绝不许写夜晚',
  '- summary：内容描述，2 句话、60~90 字，具体有画面感，像随口讲给朋友听，不堆套话',
  '铁律：绝不推测人物关系（夫妇/情侣/一家X口）和职业身份（主持人/老师）；画面里没人（count=无人）时 who/action/thing 必须为空。',
];
const FIXED_TAIL = '只输出 JSON 本身，不要代码块、不要任何解释。';

function expectedPrompt(
  fileName: string,
  background: string,
  person: string,
  corrections: LearnedCorrection[],
  timeWord: string,
  placeWord: string,
): string {
  let tenth = `原文件名是「${fileName}」：里面的场景词画面能对上就拿来用，冲突时以它为准；时间词可能是错的，以画面为准。`;
  if (background.trim()) tenth += `本批背景「${background.trim()}」只是参考，只有画面真能对上才用，别把背景地名硬套给每张。`;
  if (person.trim())
    tenth += `主角「${person.trim()}」已确定是谁，软件会自动加到名字最前面：who 里不许再写"男子/女生"这类人称词，只写有辨识度的穿搭或特征（如「灰色西装」「红裙」），没有就留空。`;
  if (corrections.length) {
    tenth += '\n用户口味（他亲手改过的名字，照这个风格起）：';
    for (const c of corrections.slice(0, 3)) tenth += `\n- 你起「${c.ai}」他改成「${c.user}」`;
  }
  if (timeWord) tenth += `\n拍摄时间（照片 EXIF 里的真实时刻，可信）：${timeWord}。time 字段直接填它，不要凭光线改。`;
  if (placeWord)
    tenth += `\n拍摄地点（从文件名读到，可信）：「${placeWord}」。画面确实在这里的话：scene 里带上它（如「${placeWord}夜景」「${placeWord}漫步」），summary 第一句也点出这个地名。`;
  return [...FIXED_HEAD, tenth, FIXED_TAIL].join('\n');
}

describe('buildStructuredPrompt', () => {
  const corrections: LearnedCorrection[] = [
    { ai: '花田合影', user: '小雨花田写真', at: 4 },
    { ai: '石桥', user: '凤凰古城石桥', at: 3 },
    { ai: '红裙女子', user: '小雨红裙', at: 2 },
    { ai: '第四条', user: '不该出现', at: 1 },
  ];
  const combos: Array<[string, string, LearnedCorrection[], string, string]> = [];
  for (let mask = 0; mask < 32; mask++) {
    combos.push([
      mask & 1 ? '  凤凰古城一日游 ' : '  ',
      mask & 2 ? ' 小雨 ' : '',
      mask & 4 ? corrections : [],
      mask & 8 ? '黄昏' : '',
      mask & 16 ? '凤凰古城' : '',
    ]);
  }

  it.each(combos)('background %j, person %j, corrections, time %j, place %j', (bg, person, corr, time, place) => {
    const prompt = buildStructuredPrompt('IMG_0001.jpg', bg, person, corr, time, place);
    expect(prompt).toBe(expectedPrompt('IMG_0001.jpg', bg, person, corr, time, place));
    expect(prompt.endsWith('\n')).toBe(false);
  });

  it('uses the last path segment and at most three corrections, newest first', () => {
    const prompt = buildStructuredPrompt('/home/u/相册/2024-西湖-断桥残雪.jpg', '', '', corrections, '', '');
    expect(prompt).toContain('原文件名是「2024-西湖-断桥残雪.jpg」');
    const lines = prompt.split('\n');
    expect(lines).toHaveLength(15);
    expect(lines.slice(10, 14)).toEqual([
      '用户口味（他亲手改过的名字，照这个风格起）：',
      '- 你起「花田合影」他改成「小雨花田写真」',
      '- 你起「石桥」他改成「凤凰古城石桥」',
      '- 你起「红裙女子」他改成「小雨红裙」',
    ]);
  });
});

describe('STRUCTURED_SCHEMA', () => {
  it('keeps its keys and limits in order', () => {
    expect(JSON.stringify(STRUCTURED_SCHEMA)).toBe(
      '{"type":"object","properties":{"count":{"enum":["单人","两人","三人","多人","无人"]},' +
        '"who":{"type":"string","maxLength":12},"action":{"type":"string","maxLength":8},' +
        '"thing":{"type":"string","maxLength":6},"scene":{"type":"string","maxLength":10},' +
        '"time":{"enum":["","清晨","上午","午后","黄昏","夜晚"]},"summary":{"type":"string","maxLength":200}},' +
        '"required":["count","who","action","thing","scene","time","summary"],"additionalProperties":false}',
    );
  });
});

function answer(fields: Partial<StructuredAnswer>): string {
  return JSON.stringify({ count: '单人', who: '', action: '', thing: '', scene: '', time: '', summary: '', ...fields });
}
const record = (fields: Partial<StructuredAnswer>): StructuredAnswer => ({
  count: '单人', who: '', action: '', thing: '', scene: '', time: '', summary: '', ...fields,
});

describe('parseStructuredAnswer', () => {
  it.each<[string, string, StructuredAnswer | undefined]>([
    ['wrapped in words', `好的：${answer({ who: '红裙女子', summary: '她站着。' })}谢谢`, record({ who: '红裙女子', summary: '她站着。' })],
    ['fenced block', '```json\n' + answer({ count: '无人', scene: '石桥夜景', summary: '石桥上灯火。' }) + '\n```', record({ count: '无人', scene: '石桥夜景', summary: '石桥上灯火。' })],
    ['no braces', '单人 红裙女子', undefined],
    ['bad JSON', '{count: 单人}', undefined],
    ['not an object', '{"a":1}] [{"b":2}', undefined],
    ['count outside its values', answer({ count: '七人' as StructuredAnswer['count'] }), undefined],
    ['无人 with a who is rejected whole', answer({ count: '无人', who: '游客' }), undefined],
    ['无人 with an action is rejected whole', answer({ count: '无人', action: '散步' }), undefined],
    ['无人 with only a thing', answer({ count: '无人', thing: '奶茶' }), record({ count: '无人', thing: '奶茶' })],
    ['who without a person word is emptied', answer({ who: '灰色西装' }), record({})],
    ['who with a person word stays', answer({ who: '灰色西装男子' }), record({ who: '灰色西装男子' })],
    ['scene not borne out by the summary is emptied', answer({ scene: '古廊', summary: '她在长廊下回头。' }), record({ summary: '她在长廊下回头。' })],
    ['scene sharing a pair with the summary stays', answer({ scene: '古廊边', summary: '古廊很长。' }), record({ scene: '古廊边', summary: '古廊很长。' })],
    ['湖边 keeps its scene whatever the summary says', answer({ scene: '湖边', summary: '她在笑。' }), record({ scene: '湖边', summary: '她在笑。' })],
    ['time outside its values becomes ""', answer({ time: '傍晚' as StructuredAnswer['time'] }), record({})],
    ['fields cleaned and cut', answer({ who: '「穿白色长裙的年轻女子们在一起」', action: '在花田里一起合影留念', thing: '大号奶茶杯子', scene: '郁金香花田花海里' }),
      record({ who: '穿白色长裙的年轻女子们在', action: '在花田里一起合影', thing: '大号奶茶杯子', scene: '郁金香花田花海里' })],
    ['missing fields and a long summary', JSON.stringify({ count: '多人', summary: ` ${'花'.repeat(250)} ` }), record({ count: '多人', summary: '花'.repeat(200) })],
  ])('%s', (_label, text, expected) => {
    expect(parseStructuredAnswer(text)).toEqual(expected);
  });
});

describe('sceneNotInSummary', () => {
  it.each([
    ['古廊', '她在长廊下回头。', true],
    ['古廊', '古廊下回头。', false],
    ['湖边', '她在笑。', false],
    ['', '她在笑。', false],
    ['石桥', '', false],
    ['溪边石桥', '桥下是溪水', true],
    ['溪边石桥', '石桥横跨小溪', false],
    [' 木桥上 ', '一座木桥', false],
  ])('%s / %s → %s', (scene, summary, expected) => {
    expect(sceneNotInSummary(scene, summary)).toBe(expected);
  });
});

describe('cleanWho', () => {
  it.each([
    ['白裙女子们', '白裙'],
    ['灰色西装男子', '灰色西装'],
    ['工作人员们', '工作人'],
    ['红衣少女', '红衣'],
    ['女子', ''],
    ['红女孩', ''],
    ['灰色西装', '灰色西装'],
  ])('%s → %s', (who, expected) => {
    expect(cleanWho(who)).toBe(expected);
  });
});

describe('nameFromStructured', () => {
  const single = record({ who: '红裙女子', action: '回头', scene: '石桥' });
  const singleCandidates = ['红裙女子回头', '红裙女子石桥', '红裙女子', '石桥回头', '回头'];

  it.each<[string, StructuredAnswer, string[], string]>([
    ['single: first candidate', single, [], '红裙女子回头'],
    ['single: first unused', single, ['红裙女子回头'], '红裙女子石桥'],
    ['single: all used gives the shortest', single, singleCandidates, '回头'],
    ['two: count word leads', record({ count: '两人', action: '合影', scene: '花田' }), [], '两人花田合影'],
    ['two: second candidate', record({ count: '两人', action: '合影', scene: '花田' }), ['两人花田合影'], '两人合影'],
    ['group: first', record({ count: '多人', who: '白裙女子们', action: '花田合影' }), [], '一群白裙女子们花田合影'],
    ['group: second', record({ count: '多人', who: '白裙女子们', action: '花田合影' }), ['一群白裙女子们花田合影'], '一群白裙女子们'],
    ['group: third', record({ count: '多人', who: '白裙女子们', action: '花田合影' }), ['一群白裙女子们花田合影', '一群白裙女子们'], '一群花田合影'],
    ['group: action and scene make a group shot', record({ count: '多人', action: '花田合影', scene: '石桥' }), [], '一群花田石桥合影'],
    ['group: only an action gives a lazy name', record({ count: '多人', action: '合影' }), [], '一群合影'],
    ['nobody: thing close-up', record({ count: '无人', thing: '奶茶' }), [], '奶茶特写'],
    ['nobody: time in front', record({ count: '无人', scene: '石桥', time: '夜晚' }), [], '夜晚石桥'],
    ['nobody: time behind', record({ count: '无人', scene: '石桥', time: '夜晚' }), ['夜晚石桥'], '石桥夜晚'],
    ['nobody: plain scene', record({ count: '无人', scene: '石桥夜景' }), [], '石桥夜景'],
    ['single: holding a thing', record({ who: '蓝衣女生', thing: '奶茶' }), ['蓝衣女生'], '拿奶茶的蓝衣女生'],
    ['single: 合影 dropped from the act', record({ action: '石桥合影', scene: '花田' }), [], '花田石桥'],
    ['nothing fits', record({}), [], ''],
  ])('%s', (_label, a, used, expected) => {
    expect(nameFromStructured(a, used)).toBe(expected);
  });

  it('never takes a candidate longer than the limit, even when every shorter one is used', () => {
    const a = record({ count: '单人', who: '穿白色长裙的年轻女子', action: '站在花田里' }); // 10 + 5 = 15
    expect(('穿白色长裙的年轻女子' + '站在花田里').length).toBe(NAME_LIMIT + 1);
    expect(nameFromStructured(a, [])).toBe('穿白色长裙的年轻女子');
    expect(nameFromStructured(a, ['穿白色长裙的年轻女子'])).toBe('穿白色长裙的年轻女子');
    expect(nameFromStructured(record({ count: '无人', scene: '一二三四五六七八九十一二三' , time: '夜晚' }), [])).toBe('一二三四五六七八九十一二三');
  });

  it('the group shot with only an action is lazy', () => {
    expect(isLazyName(nameFromStructured(record({ count: '多人', action: '合影' }), []))).toBe(true);
  });
});

describe('mentionsOtherLandmark', () => {
  it.each([
    ['沱江边吊脚楼', '凤凰古城', false],
    ['杭州西湖断桥', '凤凰古城', true],
    ['凤凰古城沱江', '凤凰古城', false],
    ['凤凰古城外的洱海', '凤凰古城', true],
    ['西湖断桥', '西湖', false],
    ['杭州西湖断桥', '杭州西湖', false],
    ['石桥夜景', '凤凰古城', false],
    ['', '凤凰古城', false],
    ['杭州西湖断桥', '', false],
  ])('%s with %s → %s', (name, place, expected) => {
    expect(mentionsOtherLandmark(name, place)).toBe(expected);
  });
});
