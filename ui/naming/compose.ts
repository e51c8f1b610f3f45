// Composition of a file's proposal from the AI's subject name, and the word lists it uses.
import { fileNameSegments } from './repair';
import { HAN, alternation, cutUnits, longestFirst, removeAll } from './text';

/** Options of `composeName`; every field defaults to "". */
export interface ComposeNameOptions {
  /** The person of the file, or the batch's main person. */
  star?: string;
  /** The style text and the batch background joined by a space. */
  userText?: string;
  /** The file's summary. */
  summary?: string;
  /** The style text alone. */
  prefText?: string;
}

export const ACTIVITY_WORDS: readonly string[] = [
  '自由拍照', '随手拍照', '随手拍', '旅拍', '街拍', '路拍', '抓拍', '跟拍', '自拍', '摆拍', '写真', '生活照',
  '工作照', '试装', '试衣', '出街', '探店', '逛展', '看展', '露营', '徒步', '骑行', '登山', '出游', '散步',
  '打卡', '聚餐', '聚会', '下午茶', '生日', '亲子', '通勤', '外景', '内景',
];

/** Activity words that only say how the photos were taken. */
export const PHOTO_STYLE_WORDS: readonly string[] = [
  '自由拍照', '随手拍照', '随手拍', '旅拍', '街拍', '路拍', '抓拍', '跟拍', '自拍', '摆拍', '写真', '生活照',
  '工作照', '外景', '内景',
];

/** Removed from every AI name. */
export const GENERIC_ACTIVITY_WORDS: readonly string[] = [
  '生活照', '工作照', '试装', '试衣', '出街', '探店', '逛展', '看展', '露营', '徒步', '骑行', '登山', '出游',
  '散步', '打卡', '聚餐', '聚会', '下午茶', '生日', '亲子', '通勤', '外景', '内景', '参加活动', '活动现场',
  '活动', '参加',
];

export const OCCASION_WORDS: readonly string[] = [
  '婚庆现场', '婚礼现场', '婚宴现场', '结婚典礼', '婚礼跟拍', '婚纱照', '婚纱', '婚礼', '婚庆', '婚宴', '结婚',
  '新娘', '新郎', '伴娘', '伴郎', '毕业典礼', '毕业合照', '毕业合影', '毕业照', '毕业季', '毕业', '年会现场',
  '公司年会', '年会', '团建', '发布会', '开业典礼', '开业庆典', '开业', '剪彩', '答谢宴', '庆功宴', '寿宴',
  '满月酒', '成人礼', '谢师宴', '颁奖典礼', '表彰大会', '春游', '秋游', '夏令营', '冬令营',
];

/** Occasion words that state the same occasion (wedding, graduation, annual meeting, opening). */
export const OCCASION_FAMILIES: readonly (readonly string[])[] = [
  ['婚礼', '婚庆', '婚宴', '结婚', '婚纱', '新娘', '新郎', '伴娘', '伴郎', '婚礼现场', '婚庆现场', '婚宴现场', '结婚典礼', '婚纱照', '婚礼跟拍'],
  ['毕业', '毕业照', '毕业典礼', '毕业合照', '毕业合影', '毕业季'],
  ['年会', '年会现场', '公司年会', '颁奖典礼', '表彰大会'],
  ['开业', '开业典礼', '开业庆典', '开业现场', '剪彩'],
];

/** The words of `GENERIC_NAME_PATTERN`. */
export const GENERIC_NAME_WORDS: readonly string[] = [
  '自拍', '摆拍', '街拍', '抓拍', '旅拍', '跟拍', '路拍', '随拍', '随手拍', '自由拍照', '写真', '游记', '打卡',
  '合影', '人像', '照片', '拍摄', '现场', '场景', '夜景', '白天', '室内', '室外', '外景', '内景', '参加活动',
  '活动现场', '活动', '参加',
];
/** A text made only of shot-kind and generic words, each optionally followed by "_", "－" or "-". */
export const GENERIC_NAME_PATTERN = new RegExp(`^(?:(?:${alternation(GENERIC_NAME_WORDS)})[_－-]?)+$`, 'u');

/** Concrete words that make a summary clause a good name. */
export const PHRASE_SCORE_WORDS: readonly string[] = [
  '穿', '戴', '拿', '抱', '举', '靠', '坐', '蹲', '站', '走', '回', '低', '侧', '抬', '望', '手', '衣', '裙',
  '衬衫', '外套', '西装', '汉服', '帽', '包', '伞', '杯', '手机', '相机', '车', '桌', '椅', '沙发', '门', '窗',
  '墙', '栏杆', '树', '花', '草', '灯', '桥', '水', '山', '笑', '看', '聊', '拍', '吃', '喝', '跑', '跳', '背',
  '影', '阳光', '雨', '雪', '游客', '男', '女', '孩', '人', '划', '敲', '整理', '冥想',
];

/** A leading label in front of a person's name. */
export const PERSON_PREFIX_PATTERN = /^(?:本批主角|主角|人物|出镜|模特|谁)[:：]\s*/u;

export const SCENIC_SUFFIXES: readonly string[] = [
  '古城', '古镇', '古村', '景区', '公园', '海滩', '沙滩', '草原', '沙漠', '雪山', '瀑布', '峡谷', '老街',
];

/** Generic person nouns and group words dropped once the person is known. */
export const GENERIC_PERSON_WORDS: readonly string[] = [
  '男子', '女子', '男生', '女生', '男孩', '女孩', '少女', '少年', '青年', '老人', '人们', '男士', '女士',
];
export const GENERIC_GROUP_WORDS: readonly string[] = ['一群', '几位', '多名', '众人'];

const ACTIVITY_BY_LENGTH = longestFirst(ACTIVITY_WORDS);
const OCCASION_BY_LENGTH = longestFirst(OCCASION_WORDS);
const GENERIC_ACTIVITY_BY_LENGTH = longestFirst(GENERIC_ACTIVITY_WORDS);

function longestContained(text: string, byLength: readonly string[]): string {
  if (!text || !text.trim()) return '';
  return byLength.find((w) => text.includes(w)) ?? '';
}

/** The longest activity word the text contains (first listed among equals), or "". */
export function detectActivity(text: string): string {
  return longestContained(text, ACTIVITY_BY_LENGTH);
}

/** The longest occasion word the text contains (first listed among equals), or "". */
export function detectScene(text: string): string {
  return longestContained(text, OCCASION_BY_LENGTH);
}

/** A person's name without a leading label such as "主角：" and without edge separators. */
export function stripPersonPrefix(text: string): string {
  return (text ?? '')
    .replace(PERSON_PREFIX_PATTERN, '')
    .replace(/^[\s_－-]+/u, '')
    .replace(/[\s_－-]+$/u, '')
    .trim();
}

/** The ways a person may appear inside a name, longest first. */
export function personAliases(person: string): string[] {
  const p = stripPersonPrefix(person);
  if (!p) return [];
  const aliases: string[] = [];
  const add = (a: string) => {
    if (a.length >= 2 && !aliases.includes(a)) aliases.push(a);
  };
  add(p);
  for (const piece of p.split(/[的,，、\s]+/u)) {
    add(piece.replace(/^[一两二三四五六七八九十几]?[个位名群]?/u, '').trim());
  }
  return longestFirst(aliases);
}

/** Whether the context states the occasion (the word, its first two characters, or a word of its family). */
export function occasionStated(word: string, context: string): boolean {
  if (context.includes(word) || context.includes(word.slice(0, 2))) return true;
  return OCCASION_FAMILIES.some((row) => row.includes(word) && row.some((w) => context.includes(w)));
}

/** Removes occasion words that the context never states. */
export function dropUnstatedOccasions(name: string, context: string): string {
  let out = name;
  for (const word of OCCASION_BY_LENGTH) {
    if (out.includes(word) && !occasionStated(word, context)) out = removeAll(out, word);
  }
  return out;
}

/** Tidies separators at the edges and collapses runs inside. */
export function trimSeparators(text: string): string {
  return (text ?? '')
    .replace(/[_－-]{2,}/gu, '_')
    .replace(/^[\s_－\-,，、的]+/u, '')
    .replace(/[\s_－\-,，、]+$/u, '')
    .replace(/\s{2,}/gu, ' ')
    .trim();
}

/** How well a summary clause would serve as a name. */
export function phraseScore(clause: string): number {
  let score = PHRASE_SCORE_WORDS.filter((w) => clause.includes(w)).length;
  if (/^[^]{1,8}?是/u.test(clause)) score -= 1;
  const n = clause.length;
  if (n >= 8 && n <= 18) score += 2;
  else if ((n >= 5 && n <= 7) || n > 18) score += 1;
  return score;
}

/** Cuts a text to `limit`, preferring to end after a joining word when that keeps at least 12 units. */
export function cutAtWordBoundary(text: string, limit = 18): string {
  if (text.length <= limit) return text;
  const head = cutUnits(text, limit);
  let end = -1;
  for (let i = head.length - 1; i >= 0; i--) {
    if ('的在和与、'.includes(head[i])) {
      end = i + 1;
      break;
    }
  }
  if (end >= 12) return head.slice(0, end).replace(/[的在了和与、]+$/u, '');
  return head;
}

/** The clause of a summary that makes the best name, cut to 18; "" when none. */
export function bestSummaryPhrase(summary: string): string {
  const text = (summary ?? '').replace(/\s+/gu, ' ').trim();
  if (!text) return '';
  const clauses = text
    .split(/[，,。；;！!？?、]/u)
    .map((c) => c.trim())
    .filter((c) => c.length >= 4)
    .map((c) =>
      c
        .replace(/^(?:在|于|这里|那里|画面中|图中|背景是|背景|整个)+/u, '')
        .replace(/^(?:一位|一个|一名|两名|几位|一群)/u, '')
        .replace(/^(?:他们|她们|我|他|她)+/u, '')
        .replace(/^[的地了着]+/u, ''),
    )
    .filter((c) => c.length >= 4);
  let best = '';
  let bestScore = -Infinity;
  for (const c of clauses) {
    const score = phraseScore(c);
    if (score > bestScore) {
      best = c;
      bestScore = score;
    }
  }
  return best ? cutAtWordBoundary(best, 18) : '';
}

/** Composes the file's proposal: person, stated activity, then the cleaned AI name (never empty). */
export function composeName(aiName: string, options: ComposeNameOptions = {}): string {
  const star = options.star ?? '';
  const userText = options.userText ?? '';
  const summary = options.summary ?? '';
  const prefText = options.prefText ?? '';

  const context = `${userText} ${star}`;
  const activity = detectActivity(context);
  const activityPart = PHOTO_STYLE_WORDS.includes(activity) ? '' : activity;
  const person = stripPersonPrefix(star);

  let rest = aiName ?? '';
  for (const piece of prefText.split(/[\s,，。;；、/|]+/u)) {
    const p = piece.trim();
    if (p.length >= 2 && /\d/u.test(p)) rest = removeAll(rest, p);
  }
  for (const alias of personAliases(person)) rest = removeAll(rest, alias);
  rest = dropUnstatedOccasions(rest, context);
  if (activity) rest = removeAll(rest, activity);
  for (const word of GENERIC_ACTIVITY_BY_LENGTH) rest = removeAll(rest, word);
  rest = rest.replace(/^[\s的]+/u, '').replace(new RegExp(`^在(?=${HAN})`, 'u'), '');
  rest = trimSeparators(rest);
  if (!rest || GENERIC_NAME_PATTERN.test(rest)) {
    const phrase = bestSummaryPhrase(summary);
    if (phrase) rest = phrase;
  }

  const parts: string[] = [];
  for (const part of [trimSeparators(person), activityPart, rest]) {
    if (part && !parts.includes(part)) parts.push(part);
  }
  let out = trimSeparators(parts.join('_'));
  out = out
    .replace(/[\\/:*?"<>|\u0000-\u001f]/gu, '_')
    .replace(/\s+_/gu, '_')
    .replace(/_\s+/gu, '_')
    .replace(/[. ]+$/u, '');
  return out || '现场';
}

/** Drops generic person nouns and group words from a name once the person is known. */
export function dropGenericPersonWords(name: string, person: string): string {
  const trimmed = (name ?? '').trim();
  if (!trimmed || !(person ?? '').trim()) return trimmed;
  const groups = alternation(GENERIC_GROUP_WORDS);
  let t = trimmed.replace(new RegExp(alternation(GENERIC_PERSON_WORDS), 'gu'), '');
  t = t.replace(new RegExp(`_(?:${groups})`, 'u'), '_');
  t = t.replace(new RegExp(`^(?:${groups})`, 'u'), '');
  t = t.replace(/_+/gu, '_').replace(/^_/u, '').replace(/_$/u, '');
  return t.length >= 2 ? t : trimmed;
}

/** The time-of-day word of a capture time (local hour), or "" without a valid date. */
export function timeOfDayWord(date: Date | number | null | undefined): string {
  if (date === null || date === undefined) return '';
  const d = date instanceof Date ? date : new Date(date);
  const hour = d.getHours();
  if (Number.isNaN(hour)) return '';
  if (hour >= 5 && hour <= 7) return '清晨';
  if (hour >= 8 && hour <= 10) return '上午';
  if (hour >= 11 && hour <= 16) return '午后';
  if (hour === 17 || hour === 18) return '黄昏';
  return '夜晚';
}

/** Drops the time word from a name longer than 14 when at least 4 units remain. */
export function trimTimeWord(name: string, timeWord: string): string {
  if (!timeWord || name.length <= 14 || !name.includes(timeWord)) return name;
  const t = name
    .replace(timeWord, '')
    .replace(/^[_\-的、，,\s]+/u, '')
    .replace(/[_\-的、，,\s]+$/u, '');
  return t.length >= 4 ? t : name;
}

/** Words before which a file name's Chinese run is cut when looking for a place. */
export const PLACE_CUT_WORDS: readonly string[] = ['夜景', '街拍', '风光', '风景', '旅游', '游玩', '之旅', '随拍', '打卡', '照片', '写真', '记录', '日记', '行记'];
const PLACE_CUT = new RegExp(alternation(PLACE_CUT_WORDS), 'u');
const NOT_AFTER_SUFFIX = '墙门楼街巷头尾边崖';

/** A place word such as 西湖公园 read from the file name, or "". */
export function placeFromFileName(fileName: string): string {
  for (const segment of fileNameSegments(fileName)) {
    const run = new RegExp(`${HAN}+`, 'u').exec(segment);
    if (!run) continue;
    let text = run[0];
    const cut = PLACE_CUT.exec(text);
    if (cut) text = text.slice(0, cut.index);
    if (text.length < 2 || text.length > 12) continue;
    for (const suffix of SCENIC_SUFFIXES) {
      const at = text.indexOf(suffix);
      if (at < 0) continue;
      const after = text.charAt(at + suffix.length);
      if (after && NOT_AFTER_SUFFIX.includes(after)) continue;
      const candidate = text.slice(Math.max(0, at - 6), at + suffix.length).replace(/^[的在于游玩]/u, '');
      if (candidate.length >= 2 && candidate.length <= 8) return candidate;
    }
  }
  return '';
}
