// The web view's local storage, read defensively: a missing key, storage the
// web view refuses, or text that is not JSON all read as nothing, and a write
// that fails (storage full or unavailable) is dropped. Stores are passed in
// where tests need their own; the page's storage is the default.

export type StoreReader = Pick<Storage, 'getItem'> | null | undefined;
export type StoreWriter = Pick<Storage, 'setItem'> | null | undefined;

/** The page's local storage, or undefined where there is none or access is refused. */
export function webStorage(): Storage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

/** The stored text, or null. */
export function readStoredText(key: string, store: StoreReader = webStorage()): string | null {
  try {
    return store?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stores the text; false when it could not be written. */
export function writeStoredText(key: string, value: string, store: StoreWriter = webStorage()): boolean {
  try {
    if (!store) return false;
    store.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

/** The stored JSON value, or undefined when missing or unreadable. */
export function readStoredJson(key: string, store: StoreReader = webStorage()): unknown {
  const raw = readStoredText(key, store);
  if (raw == null) return undefined;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
}

/** Stores the value as JSON; false when it could not be written. */
export function writeStoredJson(key: string, value: unknown, store: StoreWriter = webStorage()): boolean {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    return false;
  }
  return writeStoredText(key, text, store);
}

/** A plain object (not an array), or null. */
export function asRecord(value: unknown): Record<string, unknown> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}
