import { describe, expect, it } from 'vitest';
import { asRecord, readStoredJson, readStoredText, writeStoredJson, writeStoredText } from './storage';

/** A store over a map; `fail` makes every call throw as a refused or full storage does. */
function store(entries: Record<string, string> = {}, fail = false) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem(key: string) {
      if (fail) throw new Error('SecurityError');
      return map.get(key) ?? null;
    },
    setItem(key: string, value: string) {
      if (fail) throw new Error('QuotaExceededError');
      map.set(key, value);
    },
  };
}

describe('web storage', () => {
  it.each<[string, ReturnType<typeof store> | undefined, unknown]>([
    ['a stored value', store({ k: '{"a":[1,"x"]}' }), { a: [1, 'x'] }],
    ['a missing key', store(), undefined],
    ['text that is not JSON', store({ k: '{oops' }), undefined],
    ['storage that refuses access', store({ k: '1' }, true), undefined],
    ['no storage at all', undefined, undefined],
  ])('reads %s', (_name, s, want) => {
    expect(readStoredJson('k', s)).toEqual(want);
  });

  it('writes whole values and reports a failed write instead of throwing', () => {
    const s = store();
    expect(writeStoredJson('k', { n: 2 }, s)).toBe(true);
    expect(readStoredText('k', s)).toBe('{"n":2}');
    expect(writeStoredText('k', 'x', store({}, true))).toBe(false);
    expect(writeStoredText('k', 'x', undefined)).toBe(false);
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(writeStoredJson('k', cyclic, s)).toBe(false);
    expect(s.map.get('k')).toBe('{"n":2}');
  });

  it('asRecord takes plain objects only', () => {
    expect([asRecord({ a: 1 }), asRecord([1]), asRecord(null), asRecord('x')]).toEqual([{ a: 1 }, null, null, null]);
  });
});
