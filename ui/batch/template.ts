// Naming templates and the final names of a batch.
import { DATE_FORMATS, formatDate, toDate } from './dates';
import type { FileItem } from './types';
import { asRecord, readStoredJson, webStorage, writeStoredJson, type StoreReader, type StoreWriter } from '../common/storage';

export { DATE_FORMATS };

export type TemplateField = 'date' | 'gps' | 'project' | 'subject' | 'type' | 'orig' | 'index' | 'ext';
export type TemplateSeparator = '_' | '-';

/** The user's template, stored under `TEMPLATE_STORAGE_KEY`. */
export interface NamingTemplate {
  /** Preset it was taken from, or "custom" once edited by hand. */
  presetId: string;
  /** Field ids in the order of `TEMPLATE_FIELDS`. */
  fields: TemplateField[];
  separator: TemplateSeparator;
  dateFormat: string;
}

export interface TemplatePreset {
  id: string;
  name: string;
  fields: TemplateField[];
  separator: TemplateSeparator;
  dateFormat: string;
  scope: 'all' | 'image';
}

/** What one row contributes to its name. */
export interface TemplateValues {
  orig: string;
  ext: string;
  date?: string;
  type: string;
  subject: string;
  gps: string;
  project?: string;
  index?: number;
}

export const TEMPLATE_STORAGE_KEY = 'sv_tpl';

export const TEMPLATE_PRESETS: readonly TemplatePreset[] = [
  { id: 'general', name: '通用', fields: ['date', 'subject'], separator: '_', dateFormat: 'YYYY-MM-DD', scope: 'all' },
  { id: 'media', name: '照片/视频', fields: ['date', 'gps', 'subject'], separator: '_', dateFormat: 'YYYYMMDD', scope: 'image' },
  { id: 'media-idx', name: '照片/视频+序号', fields: ['date', 'subject', 'index'], separator: '_', dateFormat: 'YYYYMMDD', scope: 'image' },
];

export const TEMPLATE_FIELDS: readonly TemplateField[] = ['date', 'gps', 'project', 'subject', 'type', 'orig', 'index', 'ext'];

export const FIELD_LABELS: Readonly<Record<TemplateField, string>> = {
  date: '日期',
  gps: '地点',
  project: '项目',
  subject: '主题',
  type: '类型',
  orig: '原名',
  index: '序号',
  ext: '扩展名',
};

export const FIELD_HINTS: Readonly<Record<TemplateField, string>> = {
  date: '拍摄/创建日期，按文件真实时间，不是改名时间',
  gps: '拍摄地点（需照片带 GPS，相机照片通常没有）',
  project: '预留字段，暂未启用',
  subject: 'AI 读内容生成的主题标题',
  type: '文件类型（jpg/mp4/pdf…）',
  orig: '原文件名主体',
  index: '批内序号 001、002…',
  ext: '扩展名（一般不需要，自动带）',
};

export const NO_FIELDS_SUMMARY = '（无字段）';

export function templateFromPreset(preset: TemplatePreset): NamingTemplate {
  return { presetId: preset.id, fields: [...preset.fields], separator: preset.separator, dateFormat: preset.dateFormat };
}

export const DEFAULT_TEMPLATE: NamingTemplate = templateFromPreset(TEMPLATE_PRESETS[0]);

const FIELD_SET = new Set<string>(TEMPLATE_FIELDS);

/** Known fields of a list, once each, in canonical order. */
export function canonicalFields(fields: readonly unknown[]): TemplateField[] {
  const wanted = new Set(fields.filter((f): f is TemplateField => typeof f === 'string' && FIELD_SET.has(f)));
  return TEMPLATE_FIELDS.filter((f) => wanted.has(f));
}

/** Turns a field on or off, keeping canonical order; the template becomes "custom". */
export function toggleTemplateField(template: NamingTemplate, field: TemplateField): NamingTemplate {
  const on = template.fields.includes(field);
  const fields = on ? template.fields.filter((f) => f !== field) : canonicalFields([...template.fields, field]);
  return { ...template, presetId: 'custom', fields };
}

/** The stored template; the default when missing, unreadable or not a template. */
export function loadNamingTemplate(storage: StoreReader = webStorage()): NamingTemplate {
  const base = templateFromPreset(TEMPLATE_PRESETS[0]);
  const r = asRecord(readStoredJson(TEMPLATE_STORAGE_KEY, storage));
  if (!r) return base;
  return {
    presetId: typeof r.presetId === 'string' ? r.presetId : base.presetId,
    fields: Array.isArray(r.fields) ? canonicalFields(r.fields) : base.fields,
    separator: r.separator === '_' || r.separator === '-' ? r.separator : base.separator,
    dateFormat: typeof r.dateFormat === 'string' ? r.dateFormat : base.dateFormat,
  };
}

/** Writes the whole template; a failed write is ignored. */
export function saveNamingTemplate(template: NamingTemplate, storage: StoreWriter = webStorage()): void {
  writeStoredJson(TEMPLATE_STORAGE_KEY, template, storage);
}

/** The active preset formed from the user's template. */
export function customTemplate(template: NamingTemplate): TemplatePreset {
  return { id: 'custom', name: '', fields: template.fields, separator: template.separator, dateFormat: template.dateFormat, scope: 'all' };
}

const UNSAFE_CHARS = /[\\/:"*?<>|\u0000-\u001F]/g;

/** A text usable as a file name, at most `limit` UTF-16 units. */
export function sanitizeFileName(text: unknown, limit = 140): string {
  let s = text == null ? '' : String(text);
  s = s.replace(UNSAFE_CHARS, '_');
  s = s.replace(/\s+/g, ' ');
  s = s.replace(/^[\s.]+|[\s.]+$/g, '');
  if (s.length > limit) {
    s = s.slice(0, limit);
    // A cut through a surrogate pair would leave half a character.
    if (/[\uD800-\uDBFF]$/.test(s)) s = s.slice(0, -1);
    s = s.replace(/[ .]+$/, '');
  }
  return s;
}

type TemplateShape = Pick<NamingTemplate, 'fields' | 'separator' | 'dateFormat'>;

function fieldText(field: string, values: TemplateValues, dateFormat: string): string {
  switch (field) {
    case 'date': {
      const date = values.date ? toDate(values.date) : null;
      return date ? formatDate(date, dateFormat) : '';
    }
    case 'subject':
      return values.subject || values.orig;
    case 'orig':
      return values.orig;
    case 'type':
      return values.type && values.type.toLowerCase() !== (values.ext ?? '').toLowerCase() ? values.type : '';
    case 'gps':
      return values.gps;
    case 'project':
      return values.project ?? '';
    case 'index':
      return typeof values.index === 'number' && Number.isFinite(values.index) ? String(values.index).padStart(3, '0') : '';
    case 'ext':
      return values.ext;
    default:
      return '';
  }
}

/** The stem of a final name: the template's non-empty parts joined by its separator. */
export function composeFromTemplate(template: TemplateShape, values: TemplateValues): string {
  const parts: string[] = [];
  for (const field of template.fields) {
    const part = sanitizeFileName(fieldText(field, values, template.dateFormat));
    if (part) parts.push(part);
  }
  if (parts.length === 0) return sanitizeFileName(values.orig) || 'file';
  return sanitizeFileName(parts.join(template.separator));
}

/** Labels of the template's fields joined by its separator. */
export function templateSummary(template: Pick<NamingTemplate, 'fields' | 'separator'>): string {
  const labels = template.fields.map((f) => FIELD_LABELS[f]).filter(Boolean);
  return labels.length === 0 ? NO_FIELDS_SUMMARY : labels.join(template.separator);
}

/** Later duplicates get "_01" … "_99"; comparison is exact. */
export function dedupeNames(stems: readonly string[]): string[] {
  const used = new Set<string>();
  return stems.map((stem) => {
    let out = stem;
    if (used.has(stem)) {
      out = `${stem}_99`;
      for (let k = 1; k <= 99; k++) {
        const candidate = `${stem}_${String(k).padStart(2, '0')}`;
        if (!used.has(candidate)) {
          out = candidate;
          break;
        }
      }
    }
    used.add(out);
    return out;
  });
}

/**
 * The name without its last "." and what follows. The whole name counts: on
 * Linux a backslash is an ordinary character of a file name.
 */
function withoutLastExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? name : name.slice(0, dot);
}

/** What a batch row contributes to its name. */
export function templateValues(item: FileItem, index?: number): TemplateValues {
  const suggested = item.suggested ?? '';
  const subject = item.person && suggested && !suggested.startsWith(item.person) ? `${item.person}_${suggested}` : suggested;
  const gps = item.landmark ? (suggested.includes(item.landmark) ? '' : item.landmark) : item.gps ?? '';
  return {
    orig: withoutLastExtension(item.name ?? ''),
    ext: item.ext ?? '',
    date: item.date || undefined,
    type: item.ext ?? '',
    subject,
    gps,
    index,
  };
}

const isPartner = (item: FileItem) => !!item.pairId && item.pairMain === false;

/**
 * The final stem of every batch row, in the order of `items` ("" for a row
 * without one). Rows are numbered in capture order; both files of a pair share
 * the main file's stem.
 */
export function finalNames(items: readonly FileItem[], template: NamingTemplate): string[] {
  const tpl = customTemplate(template);
  const named: number[] = [];
  items.forEach((item, i) => {
    if (item.suggested && !isPartner(item)) named.push(i);
  });

  const timed = named.filter((i) => typeof items[i].ts === 'number' && Number.isFinite(items[i].ts));
  const untimed = named.filter((i) => !(typeof items[i].ts === 'number' && Number.isFinite(items[i].ts)));
  timed.sort((a, b) => (items[a].ts as number) - (items[b].ts as number) || a - b);
  const order = new Map<number, number>();
  [...timed, ...untimed].forEach((i, k) => order.set(i, k + 1));

  const stems = dedupeNames(named.map((i) => composeFromTemplate(tpl, templateValues(items[i], order.get(i)))));
  const out = items.map(() => '');
  named.forEach((i, k) => (out[i] = stems[k]));

  const mainStem = new Map<string, string>();
  items.forEach((item, i) => {
    if (item.pairId && item.pairMain === true && !mainStem.has(item.pairId)) mainStem.set(item.pairId, out[i]);
  });
  items.forEach((item, i) => {
    if (isPartner(item) && item.suggested) out[i] = mainStem.get(item.pairId as string) ?? '';
  });
  return out;
}
