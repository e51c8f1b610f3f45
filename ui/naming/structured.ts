// The structured photo request: the model describes the picture field by field under a JSON
// schema, and the name is built here from short fixed patterns.
import { cleanName } from './freeText';
import type { LearnedCorrection } from './style';
import { cutUnits, lastPathSegment, toText } from './text';

export type StructuredCount = '单人' | '两人' | '三人' | '多人' | '无人';
export type StructuredTime = '' | '清晨' | '上午' | '午后' | '黄昏' | '夜晚';

/** The checked answer of the structured request. */
export interface StructuredAnswer {
  count: StructuredCount;
  who: string;
  action: string;
  thing: string;
  scene: string;
  time: StructuredTime;
  summary: string;
}

export const STRUCTURED_COUNTS: readonly StructuredCount[] = ['单人', '两人', '三人', '多人', '无人'];
export const STRUCTURED_TIMES: readonly StructuredTime[] = ['', '清晨', '上午', '午后', '黄昏', '夜晚'];

export const STRUCTURED_SCHEMA = {
  type: 'object',
  properties: {
    count: { enum: ['单人', '两人', '三人', '多人', '无人'] },
    who: { type: 'string', maxLength: 12 },
    action: { type: 'string', maxLength: 8 },
    thing: { type: 'string', maxLength: 6 },
    scene: { type: 'string', maxLength: 10 },
    time: { enum: ['', '清晨', '上午', '午后', '黄昏', '夜晚'] },
    summary: { type: 'string', maxLength: 200 },
  },
  required: ['count', 'who', 'action', 'thing', 'scene', 'time', 'summary'],
  additionalProperties: false,
} as const;

/** The longest name the structured patterns may produce. */
export const NAME_LIMIT = 14;

/** A `who` must name a person with one of these. */
export const PERSON_WORD_PATTERN = /人|孩|男|女|老|少|青|童|侣|客|友|众|员|士|舞者|歌手|模特/u;

/** The prompt of the structured request; lines joined by line feeds, no final line feed. */
export function buildStructuredPrompt(
  fileName: string,
  background: string,
  person: string,
  corrections: readonly LearnedCorrection[],
  timeWord: string,
  placeWord: string,
): string {
  const bg = (background ?? '').trim();
  const who = (person ?? '').trim();
  const backgroundNote = bg ? `本批背景「${bg}」只是参考，只有画面真能对上才用，别把背景地名硬套给每张。` : '';
  const personNote = who
    ? `主角「${who}」已确定是谁，软件会自动加到名字最前面：who 里不许再写"男子/女生"这类人称词，只写有辨识度的穿搭或特征（如「灰色西装」「红裙」），没有就留空。`
    : '';
  const used = (corrections ?? []).slice(0, 3);
  const correctionNote = used.length
    ? '\n' +
      ['用户口味（他亲手改过的名字，照这个风格起）：', ...used.map((c) => `- 你起「${c.ai}」他改成「${c.user}」`)].join('\n')
    : '';
  const timeNote = timeWord ? `\n拍摄时间（照片 EXIF 里的真实时刻，可信）：${timeWord}。time 字段直接填它，不要凭光线改。` : '';
  const placeNote = placeWord
    ? `\n拍摄地点（从文件名读到，可信）：「${placeWord}」。画面确实在这里的话：scene 里带上它（如「${placeWord}夜景」「${placeWord}漫步」），summary 第一句也点出这个地名。`
    : '';
  return [
    '你是文件命名助手。看这张图，只输出一个 JSON 对象，字段含义：',
    '- count：画面人数，只许 "单人"|"两人"|"三人"|"多人"|"无人"。数不清就当多人；人影只有芝麻大算无人',
    '- who：人物穿搭+称谓，≤10 字，如「白色长裙女子们」「蓝衣女生」「灰西装男子」。穿搭每人只写一件最有辨识度的；一群人不许挑一个人当主角；无人留空',
    '- action：大家在做什么，≤6 字，如「花田合影」「溪边漫步」「围坐聚餐」。空动作（微笑/站着/看镜头）留空；看不清留空；绝不写画面里没发生的动作',
    '- thing：手里最有辨识度的大件道具，≤4 字，如「奶茶」「红包」，没有留空',
    '- scene：具体场景，≤8 字，只用眼睛看得见的普通词（石桥/木桥/溪流/古廊）。绝不凭感觉写著名地标（虹桥/跳岩/万名塔）——除非画面里有桥名牌、石碑等铁证，或原文件名明确写了它。count=无人时 scene 必填：写画面里最显眼的景物（金色玻璃罩/石阶/湖面），不许留空',
    '- time：画面真实光线，只许 ""|"清晨"|"上午"|"午后"|"黄昏"|"夜晚"。不确定就空；大太阳下绝不许写夜晚',
    '- summary：内容描述，2 句话、60~90 字，具体有画面感，像随口讲给朋友听，不堆套话',
    '铁律：绝不推测人物关系（夫妇/情侣/一家X口）和职业身份（主持人/老师）；画面里没人（count=无人）时 who/action/thing 必须为空。',
    `原文件名是「${lastPathSegment(fileName ?? '')}」：里面的场景词画面能对上就拿来用，冲突时以它为准；时间词可能是错的，以画面为准。${backgroundNote}${personNote}${correctionNote}${timeNote}${placeNote}`,
    '只输出 JSON 本身，不要代码块、不要任何解释。',
  ].join('\n');
}

/** Checks a structured answer; undefined when it is not acceptable. */
export function parseStructuredAnswer(answer: string): StructuredAnswer | undefined {
  const text = toText(answer);
  const open = text.indexOf('{');
  const close = text.lastIndexOf('}');
  if (open < 0 || close < open) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text.slice(open, close + 1));
  } catch {
    return undefined;
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return undefined;
  const r = parsed as Record<string, unknown>;
  const count = r.count as StructuredCount;
  if (!STRUCTURED_COUNTS.includes(count)) return undefined;
  if (count === '无人' && (toText(r.who) !== '' || toText(r.action) !== '')) return undefined;

  const field = (value: unknown, max: number) => cutUnits(cleanName(toText(value)), max).trim();
  let who = field(r.who, 12);
  const action = field(r.action, 8);
  const thing = field(r.thing, 6);
  let scene = field(r.scene, 10);
  const time = STRUCTURED_TIMES.includes(r.time as StructuredTime) ? (r.time as StructuredTime) : '';
  const summary = cutUnits(toText(r.summary).trim(), 200);

  if (count !== '无人' && who && !PERSON_WORD_PATTERN.test(who)) who = '';
  if (scene && sceneNotInSummary(scene, summary)) scene = '';
  return { count, who, action, thing, scene, time, summary };
}

/** Position words taken off the end of a scene before it is looked for in the summary. */
export const SCENE_TRAILING_CHARS = '上里边旁中内外的间处沿前后面口';

/** Whether no two adjacent characters of the scene (less a trailing position word) occur in the summary. */
export function sceneNotInSummary(scene: string, summary: string): boolean {
  const s = (scene ?? '').trim();
  if (!s || !summary) return false;
  let chars = Array.from(s);
  if (SCENE_TRAILING_CHARS.includes(chars[chars.length - 1])) chars = chars.slice(0, -1);
  if (chars.join('').length < 2) return false;
  for (let i = 0; i + 1 < chars.length; i++) {
    if (summary.includes(chars[i] + chars[i + 1])) return false;
  }
  return true;
}

/** Generic person nouns taken off the end of `who` when the person is known. */
export const WHO_TRAILING_WORDS: readonly string[] = ['男子', '女子', '男生', '女生', '男孩', '女孩', '少女', '少年', '青年', '老人', '人们', '人士', '员们', '员', '们'];

/** `who` without trailing generic person nouns (the known person's name goes in front instead), or "". */
export function cleanWho(who: string): string {
  let t = who ?? '';
  for (;;) {
    let best = '';
    for (const w of WHO_TRAILING_WORDS) if (t.endsWith(w) && w.length > best.length) best = w;
    if (!best) break;
    t = t.slice(0, -best.length);
  }
  return t.length >= 2 ? t : '';
}

function withoutTrailingGroupShot(action: string): string {
  return action.replace(/(?:合影|合照)$/u, '');
}

/** Candidate names of an answer, in order of preference. */
export function structuredCandidates(a: StructuredAnswer): string[] {
  const out: string[] = [];
  const { who, action, thing, scene, time } = a;
  if (a.count === '无人') {
    const base = scene || (thing ? `${thing}特写` : '');
    if (base) out.push(time + base, base + time, base);
  } else if (a.count === '多人') {
    if (who && action) out.push(`一群${who}${action}`);
    if (who && scene) out.push(`一群${who}${scene}`);
    if (who) out.push(`一群${who}`);
    if (action && scene) out.push(`一群${withoutTrailingGroupShot(action)}${scene}合影`);
    if (action) out.push(`一群${action}`);
  } else {
    if (who && action) out.push(who + action);
    if (thing && who) {
      const holding = `拿${thing}的${who}`;
      if (holding.length <= NAME_LIMIT) out.push(holding);
    }
    if (who && scene) out.push(who + scene);
    if (who) out.push(who);
    const single = a.count === '单人';
    const act = single ? action.replace(/合影|合照/gu, '') : action;
    const lead = single ? '' : a.count;
    if (scene && act) out.push(lead + scene + act);
    if (act && scene) out.push(lead + act);
  }
  return out;
}

/** Builds the name from a checked answer: the first candidate not yet used, else the shortest; "" when none fits. */
export function nameFromStructured(answer: StructuredAnswer, usedNames: Iterable<string> = []): string {
  const used = new Set(usedNames);
  let shortest = '';
  for (const candidate of structuredCandidates(answer)) {
    if (!candidate || candidate.length > NAME_LIMIT) continue;
    if (!shortest || candidate.length < shortest.length) shortest = candidate;
    if (!used.has(candidate)) return candidate;
  }
  return shortest;
}

const LANDMARK = /[\u4e00-\u9fa5]{2,6}(?:雪山|瀑布|峡谷|沙漠|草原|古镇|古村|老街|风景区|景区|公园|海滩|沙滩|湖|江|河|海|岛|峰|寺|塔|山)/gu;

/** Whether the name already names a landmark other than the place word. */
export function mentionsOtherLandmark(name: string, placeWord: string): boolean {
  if (!name || !placeWord) return false;
  for (const m of name.matchAll(LANDMARK)) {
    const hit = m[0];
    if (hit !== placeWord && !placeWord.includes(hit) && !hit.includes(placeWord)) return true;
  }
  return false;
}
