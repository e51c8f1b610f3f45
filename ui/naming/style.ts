// The user's style preference and the corrections learned from names edited in the table.
// Both live in web storage and fail soft: unreadable means default, a failed write is ignored.
import { webStorage } from '../common/storage';

/** How names should be written; other stored fields are carried along unchanged. */
export interface StylePref {
  presetId: string;
  text: string;
  [key: string]: unknown;
}

export interface StylePreset {
  id: string;
  label: string;
  text: string;
}

/** One name the user changed: what the AI proposed and what the user typed instead. */
export interface LearnedCorrection {
  ai: string;
  user: string;
  at: number;
}

export const STYLE_PREF_KEY = 'sv_ai_pref';
export const LEARNED_KEY = 'sorvio.learned';
export const STYLE_MAX_LENGTH = 120;
export const LEARNED_MAX = 20;
export const LEARNED_PROMPT_COUNT = 3;
export const DEFAULT_STYLE_TEXT = '内容主题，具体可区分，中文优先，4–14 字';
export const DEFAULT_STYLE_PREF: Readonly<StylePref> = Object.freeze({ presetId: 'default', text: '' });

export const STYLE_PRESETS: readonly StylePreset[] = [
  { id: 'detail', label: '细节多一点', text: '细节写多一点，人物在做什么、穿什么、身边有什么都带上' },
  { id: 'short', label: '短一点', text: '短一点，4–8 个字就够，只留最显眼的那个特征' },
  { id: 'people', label: '以人为主', text: '以人为主，写清楚几个人、正在做什么动作' },
  { id: 'scene', label: '以景为主', text: '以环境为主，写清楚在什么地方、周围有什么' },
];

/** The web view's storage, or null where there is none or it refuses access. */
function storage(): Storage | null {
  return webStorage() ?? null;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The stored style preference, or the default when missing or unreadable. */
export function loadStylePref(): StylePref {
  try {
    const raw = storage()?.getItem(STYLE_PREF_KEY);
    if (raw == null) return { ...DEFAULT_STYLE_PREF };
    const parsed: unknown = JSON.parse(raw);
    if (isRecord(parsed) && typeof parsed.text === 'string') {
      return { ...parsed, presetId: typeof parsed.presetId === 'string' ? parsed.presetId : 'default', text: parsed.text };
    }
  } catch {
    // unreadable: the default below
  }
  return { ...DEFAULT_STYLE_PREF };
}

/** Writes the preference whole; a failed write leaves the old value. */
export function saveStylePref(pref: StylePref): void {
  try {
    storage()?.setItem(STYLE_PREF_KEY, JSON.stringify(pref));
  } catch {
    // full or unavailable storage: keep the old value
  }
}

/** The preference after the user changed its text (a preset or typing): always "custom". */
export function customStylePref(pref: StylePref, text: string): StylePref {
  return { ...pref, presetId: 'custom', text };
}

/** The style text actually sent: the trimmed text, or the default sentence when blank. */
export function styleTextOrDefault(pref: StylePref | null | undefined): string {
  const text = typeof pref?.text === 'string' ? pref.text.trim() : '';
  return text || DEFAULT_STYLE_TEXT;
}

/** Records that the user renamed `ai` to `user`; newest first, at most 20, no duplicates. */
export function rememberCorrection(ai: string, user: string): void {
  try {
    const s = storage();
    if (!s) return;
    const raw = s.getItem(LEARNED_KEY);
    const parsed: unknown = raw == null ? [] : JSON.parse(raw);
    const list: unknown[] = Array.isArray(parsed) ? parsed : [];
    if (list.some((e) => isRecord(e) && e.ai === ai && e.user === user)) return;
    const entry: LearnedCorrection = { ai, user, at: Date.now() };
    s.setItem(LEARNED_KEY, JSON.stringify([entry, ...list].slice(0, LEARNED_MAX)));
  } catch {
    // unavailable storage, bad JSON or a full store: nothing is recorded
  }
}

/** The three newest usable corrections for the photo prompt, newest first. */
export function loadLearnedCorrections(): LearnedCorrection[] {
  try {
    const raw = storage()?.getItem(LEARNED_KEY);
    if (raw == null) return [];
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) return [];
    const out: LearnedCorrection[] = [];
    for (const e of parsed) {
      if (!isRecord(e) || typeof e.ai !== 'string' || typeof e.user !== 'string') continue;
      if (!e.ai.trim() || !e.user.trim()) continue;
      out.push({ ai: e.ai, user: e.user, at: typeof e.at === 'number' && Number.isFinite(e.at) ? e.at : 0 });
      if (out.length === LEARNED_PROMPT_COUNT) break;
    }
    return out;
  } catch {
    return [];
  }
}
