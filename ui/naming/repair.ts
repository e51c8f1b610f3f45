// Repairs applied after the model has answered: unstated relation, profession and event words,
// lazy or copied names, and calibration against the user's own scene word in the old file name.
import { cleanName, isCopyOfOldName, oldNameStem } from './freeText';
import { HAN, alternation, cutUnits } from './text';
import { stemOf } from '../common/paths';

const NUMERALS = '一二三四五六七八九十两';

/** Relation words in their order; the family form "一家" + up to two numerals + "口" sits after 两口子. */
export const RELATION_WORDS: readonly string[] = [
  '女朋友', '男朋友', '女友', '男友', '夫妇', '夫妻', '情侣', '恋人', '爱人', '伴侣', '眷侣', '两口子',
  '母子', '母女', '父子', '父女', '祖孙', '爷孙', '婆媳', '叔侄', '舅甥', '兄妹', '姐弟', '兄弟', '姐妹',
  '同事', '同窗', '同学', '朋友', '好友', '挚友', '老友', '闺蜜', '搭档', '亲人', '家人', '室友', '家庭',
];
/** The family form of the relation words: its numerals become the count of people. */
export const FAMILY_WORD_PATTERN = `一家([${NUMERALS}]{0,2})口`;

/** Relation words that stand for two people. */
export const PAIR_WORDS: readonly string[] = [
  '女朋友', '男朋友', '女友', '男友', '夫妇', '夫妻', '情侣', '恋人', '爱人', '伴侣', '眷侣', '两口子',
  '母子', '母女', '父子', '父女', '婆媳', '叔侄', '舅甥', '兄妹', '姐弟',
];

export const PROFESSION_WORDS: readonly string[] = [
  '主持人', '主播', '老师', '教师', '导师', '讲师', '助教', '教授', '院士', '博士', '硕士', '研究员', '科学家',
  '学者', '专家', '嘉宾', '演讲者', '发言人', '领导', '官员', '公务员', '老板', '总裁', 'CEO', 'CTO', '高管',
  '经理', '总监', '企业家', '商人', '创始人', '合伙人', '股东', '中介', '房东', '侦探', '法官', '检察官', '律师',
  '警察', '交警', '军人', '士兵', '消防员', '保安', '记者', '编辑', '作家', '画家', '设计师', '工程师', '程序员',
  '摄影师', '化妆师', '理发师', '美容师', '厨师', '司机', '导游', '空乘', '飞行员', '服务员', '收银员', '店员',
  '柜员', '前台', '保洁', '保姆', '月嫂', '护工', '农民', '工人', '包工头', '教练', '裁判', '运动员', '翻译',
  '会计', '出纳', '网红', '明星', '歌手', '演员', '模特', '医师', '医生', '牙医', '兽医', '护士', '药剂师',
  '中医', '西医',
];

/** Event words; each may be followed by 后. */
export const EVENT_WORDS: readonly string[] = [
  '结婚照', '婚纱照', '毕业照', '毕业典礼', '升学宴', '谢师宴', '满月酒', '追悼会', '成人礼', '茶话会', '座谈会',
  '研讨会', '运动会', '烛光晚餐', '情人节', '七夕', '纪念日', '春游', '秋游', '踏青', '婚礼', '婚庆', '婚宴',
  '结婚', '订婚', '求婚', '毕业', '年会', '团建', '拓展', '发布会', '开业', '剪彩', '奠基', '庆典', '寿宴',
  '满月', '抓周', '典礼', '誓师', '派对', '聚会', '聚餐', '宴席', '晚宴', '酒会', '展会', '展览', '展销', '论坛',
  '峰会', '讲座', '培训', '军训', '比赛', '赛事', '球赛', '演唱会', '音乐会', '话剧', '演出', '直播', '录制',
  '拍摄', '写真', '旅拍', '全家福', '乔迁', '蜜月', '葬礼', '扫墓', '祭祖',
];

/** Characters that mark a calibration tail as a place. */
export const CALIBRATION_PLACE_CHARS: readonly string[] = [...'桥塔楼阁亭巷街江河湖山岩岛滩门墙树花田园路站寺庙殿宫城镇村港湾峰溪泉'];
/** Words that keep a tail from being calibrated (people and actions, not places). */
export const CALIBRATION_BLOCK_WORDS: readonly string[] = [
  '女子', '女孩', '女生', '男孩', '男生', '男子', '女士', '男士', '人们', '少女', '自拍', '合影', '合照',
  '走', '站', '坐', '笑', '拍', '拿', '举', '穿', '戴',
];
/** Objects whose mention makes a summary clause a usable name for the copy repair. */
export const COPY_OBJECT_WORDS: readonly string[] = [
  ...'床榻窗桌椅台灯门墙院树花湖山水桥路车船房屋亭廊几帘柜梯凳灶杯盘草坪林田溪瀑塔寺像碑伞旗栏檐梁',
  '地板',
  ...'帐幔瓶画',
];

const RELATION = new RegExp(
  `${alternation(RELATION_WORDS.slice(0, 12))}|${FAMILY_WORD_PATTERN}|${alternation(RELATION_WORDS.slice(12))}`,
  'u',
);
const PROFESSION = new RegExp(`(的)?([男女])?(${alternation(PROFESSION_WORDS)})`, 'gu');
const EVENT = new RegExp(`(${alternation(EVENT_WORDS)})后?`, 'u');

/**
 * Generalises relation, profession and event words that the user never wrote.
 * Name mode (for names) also turns counts of five or more into 多人 and adds 合影 when it changed people words.
 */
export function filterUnstatedWords(text: string, userText: string, nameMode: boolean): string {
  let t = text;
  const user = userText ?? '';
  let changed = false;

  const relation = RELATION.exec(t);
  if (relation && !user.includes(relation[0])) {
    const word = relation[0];
    let replacement: string;
    if (relation[1] !== undefined) replacement = relation[1] ? `${relation[1]}人` : '多人';
    else replacement = PAIR_WORDS.includes(word) ? '两人' : '多人';
    t = t.slice(0, relation.index) + replacement + t.slice(relation.index + word.length);
    changed = true;
  }

  t = t.replace(new RegExp(`([0-9]+|[${NUMERALS}]+)(多人|两人)`, 'gu'), '$2');
  t = t.replace(/(两人|多人)俩/gu, '$1');

  if (nameMode) {
    const before = t;
    t = t.replace(new RegExp(`([0-9]+|[${NUMERALS}]+)\\s*[位人]`, 'gu'), (m, num: string) =>
      parseChineseNumber(num) >= 5 ? '多人' : m,
    );
    if (t !== before) changed = true;
  }

  t = t.replace(PROFESSION, (m, _de: string | undefined, sex: string | undefined, word: string) => {
    if (user.includes(word)) return m;
    if (sex === '女') return '女生';
    if (sex === '男') return '男生';
    return '人';
  });

  const event = EVENT.exec(t);
  if (event && !user.includes(event[1])) {
    t = t.slice(0, event.index) + t.slice(event.index + event[0].length);
  }

  if (nameMode && changed && !t.includes('合影') && !t.includes('合照')) t += '合影';

  t = t.replace(/\s{2,}/gu, ' ').replace(/^\s*的/u, '').replace(/的\s*$/u, '');
  return t.trim();
}

const DIGIT_VALUE: Readonly<Record<string, number>> = {
  零: 0, 一: 1, 二: 2, 两: 2, 三: 3, 四: 4, 五: 5, 六: 6, 七: 7, 八: 8, 九: 9, 十: 10,
};
const ONE_TO_NINE = '一二三四五六七八九';

/** Reads a count written in digits or in Chinese numerals up to 九十九; 0 for anything else. */
export function parseChineseNumber(text: string): number {
  const t = (text ?? '').trim();
  if (/^\d+$/u.test(t)) return parseInt(t, 10);
  if (t === '十') return 10;
  let m = new RegExp(`^十([${ONE_TO_NINE}])$`, 'u').exec(t);
  if (m) return 10 + DIGIT_VALUE[m[1]];
  m = new RegExp(`^([${ONE_TO_NINE}])十$`, 'u').exec(t);
  if (m) return 10 * DIGIT_VALUE[m[1]];
  m = new RegExp(`^([${ONE_TO_NINE}])十([${ONE_TO_NINE}])$`, 'u').exec(t);
  if (m) return 10 * DIGIT_VALUE[m[1]] + DIGIT_VALUE[m[2]];
  return t.length === 1 && t in DIGIT_VALUE ? DIGIT_VALUE[t] : 0;
}

/** Shortens a summary clause towards a name. */
export function condensePhrase(clause: string): string {
  let t = clause.replace(/一位|一个|她们|他们|大家|一起|正在|然后|其中|还是/gu, '');
  t = t.replace(/(穿|戴|拿|举|围)着|(站|坐|走)在/gu, (_m, a: string | undefined, b: string | undefined) => a ?? b ?? '');
  t = t.replace(/的/gu, '');
  if (t.length > 14) t = t.replace(/[在中]/gu, '');
  if (t.length > 14) t = cutUnits(t, 14).replace(/[的在中和与于里]+$/u, '');
  return t;
}

/** Pieces of a summary between ，。；！？、 and line feeds. */
function clausesOf(summary: string): string[] {
  return (summary ?? '').split(/[，。；！？、\n]/u).map((c) => c.trim());
}

/** Words that alone (or before 合影/合照) make a name group-lazy. */
export const GROUP_LAZY_WORDS: readonly string[] = ['多人', '一群', '两人', '三人', '几位', '大家', '集体', '团体'];
const GROUP_LAZY = new RegExp(`^(?:${GROUP_LAZY_WORDS.join('|')})$|^(?:${GROUP_LAZY_WORDS.join('|')})?(?:合影|合照)$`, 'u');
const SINGLE_LAZY = /^(?:单人|独照|自拍|人像|特写|空景)$|^(?:单人)?(?:自拍|人像)$/u;
const NAMES_GROUP = /一群|多人|几位|大家|两人|三人|四个人|数人|几个人|[0-9一二两三四五六七八九]+\s*(?:位|人们|女生们|男生们|女子们|孩子们|孩子|小孩)/u;
const GROUP_ACTS = /合影|合照|聚餐|野餐|围坐|站|坐|走|笑|跑|拍/u;
const PERSON_NOUNS = /女子|女孩|女生|男孩|男生|男子|女士|男士/u;
const DRESS_STRETCH = /[穿戴][^，。]{2,12}?(?:女子|女孩|女生|男孩|男生|男子|女士|男士)/u;

/** A clause condensed towards a name; an over-long one falls back to its 穿/戴 … person stretch. */
function clauseCandidate(clause: string): string {
  let candidate = condensePhrase(clause);
  if (candidate.length > 14) {
    const stretch = DRESS_STRETCH.exec(candidate);
    if (stretch && stretch[0].length >= 6) candidate = stretch[0];
  }
  return cleanName(candidate);
}

/** Replaces a lazy or copied name with a better one drawn from the model's own summary. */
export function repairLazyName(name: string, summary: string, fileName: string): string {
  let n = (name ?? '')
    .replace(/[_，,、\s]*4\s*[–\-—~～]\s*14\s*字/gu, '')
    .replace(/[_，,、\s]*中文优先/gu, '')
    .replace(/先数画面里有几个人|再按对应句式写名字|按下面的句式写|按句式写|句式/gu, '')
    .replace(/^[_，,、\s]+/u, '')
    .replace(/[_，,、\s]+$/u, '')
    .trim();

  const clauses = clausesOf(summary);
  let groupLazy = GROUP_LAZY.test(n);
  const singleLazy = SINGLE_LAZY.test(n);

  if (groupLazy) {
    for (const clause of clauses) {
      if (clause.length < 8 || !NAMES_GROUP.test(clause) || !GROUP_ACTS.test(clause)) continue;
      const candidate = clauseCandidate(clause);
      if (candidate.length >= 6) {
        n = candidate;
        groupLazy = false;
        break;
      }
    }
  }

  if (singleLazy || groupLazy) {
    for (const clause of clauses) {
      if (clause.length < 8 || !/[穿戴]/u.test(clause) || !PERSON_NOUNS.test(clause)) continue;
      const candidate = clauseCandidate(clause);
      if (candidate.length >= 6) {
        n = candidate;
        break;
      }
    }
  }

  n = calibrateWithFileName(n, fileName);

  if (isCopyOfOldName(n, oldNameStem(fileName))) {
    for (const clause of clauses) {
      if (clause.length < 4 || clause.length > 16) continue;
      if (!COPY_OBJECT_WORDS.some((w) => clause.includes(w))) continue;
      const candidate = cutUnits(cleanName(condensePhrase(clause)), 14);
      if (candidate.length >= 4) {
        n = candidate;
        break;
      }
    }
  }
  return n;
}

const SEGMENT_SPLIT = /[\s\-_—–()（）[\]【】]+/u;
const TWO_HAN = new RegExp(`${HAN}{2}`, 'u');
/** Words that keep a file-name segment from being a scene word. */
export const SCENE_WORD_BLOCK_WORDS: readonly string[] = ['团队', '成员', '相册', '微信', '随手', '原始', '导出', '副本', '成品', '拍照', '女性', '男性'];

/** Segments of a file name without its extension, split at separators and brackets. */
export function fileNameSegments(fileName: string): string[] {
  return stemOf(fileName ?? '').split(SEGMENT_SPLIT);
}

/** The scene word the user wrote into the old file name (the last that qualifies), or "". */
export function sceneWordFromFileName(fileName: string): string {
  let found = '';
  for (const segment of fileNameSegments(fileName)) {
    if (!TWO_HAN.test(segment)) continue;
    const rest = segment.replace(/(?:合影|合照|人像|照片|图|照|集)$/u, '');
    if (TWO_HAN.test(rest) && !SCENE_WORD_BLOCK_WORDS.some((w) => rest.includes(w))) found = rest;
  }
  return found;
}

/** Generic scene words of a group shot that the user's own scene word replaces. */
export const CALIBRATION_GENERIC_SCENES: readonly string[] = ['花田', '花海', '花园', '公园', '草坪', '草地', '湖边', '海边', '路边', '户外', '山上', '林中', '街道', '现场'];

/** Adjusts a name to the scene word of the old file name. */
export function calibrateWithFileName(name: string, fileName: string): string {
  const scene = sceneWordFromFileName(fileName);
  if (!scene || name.includes(scene)) return name;

  if (name.includes('合影') || name.includes('合照')) {
    const generic = CALIBRATION_GENERIC_SCENES.find((w) => name.includes(w));
    if (generic !== undefined) {
      // A function inserts the scene word as it is: a file name may hold $& or $'.
      const result = name.replace(generic, () => scene);
      if (result !== name) {
        if (result.length <= 14) return result;
        const shorter = result.replace(/^(?:一群|几位)/u, '');
        if (shorter.length <= 14) return shorter;
      }
    }
  }

  const a = Array.from(name);
  const b = Array.from(scene);
  let k = 0;
  while (k < a.length && k < b.length && a[k] === b[k]) k++;
  if (k >= 3) {
    const prefix = a.slice(0, k).join('');
    const tail = a.slice(k).join('');
    const sceneTail = b.slice(k).join('').replace(/夜景|黄昏|清晨|午后|上午|下午|白天|傍晚/gu, '');
    if (
      tail.length >= 1 && tail.length <= 4 &&
      sceneTail.length >= 1 && sceneTail.length <= 5 &&
      CALIBRATION_PLACE_CHARS.some((c) => tail.includes(c)) &&
      !CALIBRATION_BLOCK_WORDS.some((w) => tail.includes(w))
    ) {
      return prefix + sceneTail;
    }
  }
  return name;
}
