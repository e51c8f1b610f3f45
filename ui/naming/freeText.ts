// Reading free-text model answers and the cleanup every proposed name passes.
import type { NamingResult } from './types';
import { HAN, alternation, cutUnits, toText, untilStable } from './text';
import { stemOf } from '../common/paths';

/** Field labels a name may still carry, tried in this order, any letter case. */
export const LABEL_WORDS: readonly string[] = [
  '在做什么', '内容摘要', '文件名', '名称', '标题', '名字', '姓名', '主体', '主题', '内容', '场景', '地点',
  '人物', '对象', '主角', '时间', '在哪', 'Name', 'Filename', 'Title', 'Subject', 'Scene', 'Content',
];

/** Labels that introduce the name line of a free-text answer. */
export const NAME_LABELS: readonly string[] = [
  '文件名', '名称', '名字', '标题', '主体', '主题', 'name', 'filename', 'title', 'subject',
];

/** Labels that introduce the summary of a free-text answer. */
export const SUMMARY_LABELS: readonly string[] = [
  '内容摘要', '内容', '摘要', '总结', '描述', '概括', 'summary', 'description', 'desc', 'content',
];

/** JSON keys read for the name and for the summary, in this order. */
export const JSON_NAME_KEYS: readonly string[] = ['name', '文件名', '标题', '主体', '主题'];
export const JSON_SUMMARY_KEYS: readonly string[] = ['summary', '摘要', '内容摘要', '描述', '内容'];

/** Names that only say how many people or what kind of shot. */
export const LAZY_WORDS: readonly string[] = [
  '单人', '一人', '两人', '三人', '多人', '一群', '几位', '大家', '集体', '团体',
  '独照', '自拍', '人像', '特写', '空景', '合影', '合照',
];
export const GROUP_WORDS: readonly string[] = ['单人', '一人', '两人', '三人', '多人', '一群', '几位', '大家', '集体', '团体'];
export const SHOT_WORDS: readonly string[] = ['自拍', '人像', '合影', '合照'];

/** Time-of-day words that a name may carry. */
export const TIME_OF_DAY_WORDS: readonly string[] = ['清晨', '上午', '午后', '黄昏', '夜晚'];

const LABELS = alternation(LABEL_WORDS);
const LABEL_WITH_COLON = new RegExp(`(?:${LABELS})\\s*[:：]\\s*`, 'giu');
const LABEL_SEGMENT = new RegExp(`(^|_)(?:${LABELS})(?=_|$)`, 'giu');
const SUMMARY_LABEL = new RegExp(`(?:${alternation(SUMMARY_LABELS)})\\s*[:：]`, 'iu');
const NAME_LABEL_WITH_COLON = new RegExp(`(?:${alternation(NAME_LABELS)})\\s*[:：]`, 'iu');
const NAME_LINE = NAME_LABELS.map((label) => new RegExp(`${label}\\s*[:：]\\s*([^\\n]*)`, 'iu'));
const LAZY_SHOT = new RegExp(`^(?:${alternation(GROUP_WORDS)})?(?:${alternation(SHOT_WORDS)})$`, 'u');
const EXTENSION =
  /\.(?:jpg|jpeg|png|webp|heic|heif|bmp|gif|tif|tiff|avif|cr2|cr3|nef|arw|dng|raw|raf|orf|rw2|mp4|mov|mkv|webm|avi)$/iu;

/** The first value among `keys` that is neither null nor missing, as text. */
function firstPresent(record: Record<string, unknown>, keys: readonly string[]): string | undefined {
  for (const key of keys) {
    const value = record[key];
    if (value !== undefined && value !== null) return toText(value);
  }
  return undefined;
}

/** Reads a free-text (or JSON) model answer into a name and a summary. */
export function parseFreeAnswer(answer: string): NamingResult {
  const text = toText(answer).trim().split('**').join('');
  if (!text.trim()) return { name: '', summary: '' };

  const open = text.indexOf('{');
  const close = text.lastIndexOf('}');
  if (open >= 0 && close > open) {
    try {
      const parsed: unknown = JSON.parse(text.slice(open, close + 1));
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
        const record = parsed as Record<string, unknown>;
        const name = cleanName(firstPresent(record, JSON_NAME_KEYS) ?? '');
        if (name) {
          const summary = (firstPresent(record, JSON_SUMMARY_KEYS) ?? '').trim();
          return { name, summary: cutUnits(summary, 200) };
        }
      }
    } catch {
      // not JSON after all: read it as labelled lines
    }
  }

  let summary = '';
  let head = text;
  const label = SUMMARY_LABEL.exec(text);
  if (label) {
    summary = text.slice(label.index + label[0].length).trim();
    if (/[:：]/u.test(summary)) {
      const next = NAME_LABEL_WITH_COLON.exec(summary);
      if (next && next.index > 0) summary = summary.slice(0, next.index).trim();
    }
    summary = cutUnits(summary, 200);
    head = text.slice(0, label.index).trim();
  }

  let name = head;
  for (const pattern of NAME_LINE) {
    const m = pattern.exec(head);
    if (m) {
      name = m[1].trim();
      break;
    }
  }
  return { name: cleanName(name), summary };
}

/** Removes field labels: "label:" anywhere, and labels that form a whole "_" segment. */
export function stripLabels(text: string): string {
  let out = untilStable(text, (t) => t.replace(LABEL_WITH_COLON, ''));
  out = untilStable(out, (t) => t.replace(LABEL_SEGMENT, '$1'));
  return out;
}

/** Turns a model's name into one fit for a file name (at most 80 units, may be empty). */
export function cleanName(input: unknown): string {
  let t = stripLabels(toText(input).split('**').join(''));
  t = t.replace(/^["'“”「」『』《》\s]+/u, '').replace(/["'“”「」『』《》\s。.]+$/u, '');
  t = t.replace(/["'“”‘’「」『』]/gu, '');
  t = t.replace(/那边那啥|那边啥|那啥|啥子|什么的|啥的/gu, '');
  t = t.replace(/写[着过]?的/gu, '的');
  t = t.replace(/的一的/gu, '的').replace(/的{2,}/gu, '的');
  if (t.startsWith('一群的') && t.length - 3 >= 2) t = t.slice(3);
  t = t.replace(/[\\/:"*?<>|]/gu, '_');
  t = t.replace(EXTENSION, '');
  t = t.replace(/_{2,}/gu, '_');
  t = t.replace(/_\d{1,3}$/u, '');
  t = t.replace(/^[_\s，,、。.]+/u, '').replace(/[_\s，,、。.]+$/u, '');
  return cutUnits(t, 80).trim();
}

/** The meaningful part of an old file name, or "". */
export function oldNameStem(fileName: string): string {
  let t = stemOf(toText(fileName));
  t = t.replace(/^\d{8}[-_]?/u, '');
  t = t.replace(/_\d{1,3}$/u, '').trim();
  return t.length >= 4 && new RegExp(`${HAN}{2}`, 'u').test(t) ? t : '';
}

const COPY_NOISE = /[_\s·.,，、\-\d]+/gu;

/** Whether the name merely repeats the old stem (at most four extra units). */
export function isCopyOfOldName(name: string, stem: string): boolean {
  if (!stem || stem.length < 4) return false;
  if (name === stem) return true;
  const n = name.replace(COPY_NOISE, '');
  const s = stem.replace(COPY_NOISE, '');
  return s.length >= 4 && n.includes(s) && n.length <= s.length + 4;
}

/** Whether the name only says how many people or what kind of shot. */
export function isLazyName(name: string): boolean {
  const t = toText(name).trim();
  if (!t) return true;
  return LAZY_WORDS.includes(t) || LAZY_SHOT.test(t);
}

/** Phrases said three or more times in a row are kept once. */
export function collapseRepeats(text: string): string {
  let t = untilStable(toText(text), (s) => s.replace(/([^，。；！？、\s]{4,24}?)(?:[，,、]\s*\1){2,}/gu, '$1'));
  t = untilStable(t, (s) => s.replace(/([^，。；！？、\s]{2,12}?)\1{2,}/gu, '$1'));
  t = t.replace(/[，,、]{2,}/gu, '，').replace(/，\s*$/u, '');
  return t.trim();
}

/** Words of a summary that fix its time of day, checked in this order. */
export const SUMMARY_TIME_RULES: ReadonlyArray<readonly [readonly string[], string]> = [
  [['黄昏', '傍晚', '薄暮'], '黄昏'],
  [['夜晚', '夜色', '夜景', '夜里', '晚上', '夜幕'], '夜晚'],
  [['清晨', '早晨', '早上', '凌晨'], '清晨'],
  [['上午'], '上午'],
  [['午后', '下午'], '午后'],
];

/** Brings the name's time-of-day word in line with what the summary says. */
export function alignTimeWord(name: string, summary: string): string {
  if (!name || !summary) return name;
  const rule = SUMMARY_TIME_RULES.find(([words]) => words.some((w) => summary.includes(w)));
  if (!rule) return name;
  const word = rule[1];
  const own = TIME_OF_DAY_WORDS.find((w) => name.includes(w));
  if (own !== undefined) return own === word ? name : name.replace(own, word);
  return name.length + word.length <= 14 ? word + name : name;
}
