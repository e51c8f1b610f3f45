import { afterEach, beforeEach, vi } from 'vitest';

// An in-memory web storage; `failWrites` makes it behave like a full store.
export class MemoryStorage implements Storage {
  map = new Map<string, string>();
  failWrites = false;
  get length() {
    return this.map.size;
  }
  clear() {
    this.map.clear();
  }
  getItem(key: string) {
    return this.map.has(key) ? this.map.get(key)! : null;
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null;
  }
  removeItem(key: string) {
    this.map.delete(key);
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error('QuotaExceededError');
    this.map.set(key, String(value));
  }
}

/**
 * Gives every test of the calling file an empty MemoryStorage as
 * `localStorage` (writes working again); returns that store.
 */
export function memoryLocalStorage(): MemoryStorage {
  const store = new MemoryStorage();
  beforeEach(() => {
    store.map.clear();
    store.failWrites = false;
    vi.stubGlobal('localStorage', store);
  });
  afterEach(() => vi.unstubAllGlobals());
  return store;
}
