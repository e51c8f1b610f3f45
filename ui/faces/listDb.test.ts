import { describe, expect, it, vi } from 'vitest';
import { memoryLocalStorage } from '../../tests/ui-support/storage';
import { listDb } from './listDb';
import { PEOPLE_KEY, loadPeople, savePeople } from './people';
import { onPeopleSaveFailed } from './peopleStore';

const store = memoryLocalStorage();

/**
 * An IndexedDB whose every opening fails: answered with `error` (as a full
 * disk answers), or thrown at once. Counts the openings.
 */
function unopenableIndexedDb(error: unknown, thrown = false) {
  const opened = { count: 0 };
  vi.stubGlobal('indexedDB', {
    open() {
      opened.count++;
      if (thrown) throw error;
      const req: { error: unknown; onerror?: () => void } = { error };
      setTimeout(() => req.onerror?.());
      return req;
    },
  });
  return opened;
}

const quota = () => Object.assign(new Error('The quota has been exceeded.'), { name: 'QuotaExceededError' });
const shape = { name: 'lists', store: 'lists', legacyKeys: { names: 'old_names' } };

describe('a database that cannot be opened', () => {
  it.each([
    ['answered with an error', quota(), false],
    ['thrown at once', quota(), true],
  ])('%s: lists still read from web storage, every write fails with the reason and is tried again', async (_, error, thrown) => {
    const opened = unopenableIndexedDb(error, thrown);
    store.setItem('old_names', '["甲"]');
    const db = listDb(shape);
    expect(await db.read('names')).toEqual(['甲']);
    await expect(db.write('names', ['甲', '乙'])).rejects.toBe(error);
    // Left in web storage for a later opening to carry over, but not trusted.
    expect(store.getItem('old_names')).toBe('["甲","乙"]');
    await expect(db.write('names', ['甲', '乙', '丙'])).rejects.toBe(error);
    expect(opened.count).toBe(3);
  });

  it('a person added is told as not saved, in the words of a failed save', async () => {
    unopenableIndexedDb(quota());
    const told: string[] = [];
    const stop = onPeopleSaveFailed((m) => told.push(m));
    try {
      store.setItem(PEOPLE_KEY, JSON.stringify([{ id: 'p_1', name: '小明', vectors: [], updatedAt: 1 }]));
      const people = await loadPeople();
      expect(people.map((p) => p.name)).toEqual(['小明']);
      expect(await savePeople([...people, { id: 'p_2', name: '小红', vectors: [], updatedAt: 2 }])).toBe(false);
      expect(told).toEqual(['人物库没能保存到本机（存储空间不够）：这次的改动只在窗口开着时有效，关窗前请先「导出备份」']);
    } finally {
      stop();
    }
  });

  it('without IndexedDB at all the lists live in web storage, silently', async () => {
    vi.stubGlobal('indexedDB', undefined);
    const db = listDb(shape);
    await db.write('names', ['甲']);
    expect(store.getItem('old_names')).toBe('["甲"]');
  });
});
