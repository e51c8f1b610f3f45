// Small text helpers shared by the naming rules. Lengths are UTF-16 code units.

/** Source of a class matching one CJK unified ideograph of the basic block (一 to 龥). */
export const HAN = '[\\u4e00-\\u9fa5]';

/** Keeps the first `n` UTF-16 units; a high surrogate left without its partner is dropped. */
export function cutUnits(text: string, n: number): string {
  if (text.length <= n) return text;
  let out = text.slice(0, Math.max(0, n));
  const last = out.charCodeAt(out.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) out = out.slice(0, -1);
  return out;
}

/** Applies `step` until the text no longer changes. */
export function untilStable(text: string, step: (t: string) => string): string {
  let prev = text;
  for (;;) {
    const next = step(prev);
    if (next === prev) return next;
    prev = next;
  }
}

/** Sorted by length, longest first; equal lengths keep their listed order (Array.prototype.sort is stable). */
export function longestFirst(words: readonly string[]): string[] {
  return [...words].sort((a, b) => b.length - a.length);
}

export function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

/** An alternation of the words in their listed order, each escaped. */
export function alternation(words: readonly string[]): string {
  return words.map(escapeRegExp).join('|');
}

/** Removes every occurrence of `word`. */
export function removeAll(text: string, word: string): string {
  return word ? text.split(word).join('') : text;
}

/** A value turned into text: nothing (undefined or null) gives "". */
export function toText(value: unknown): string {
  if (value === undefined || value === null) return '';
  if (typeof value === 'string') return value;
  if (typeof value === 'object') {
    try {
      return JSON.stringify(value) ?? '';
    } catch {
      return '';
    }
  }
  return String(value);
}

/** The part of a path after its last slash. */
export { baseName as lastPathSegment } from '../common/paths';
