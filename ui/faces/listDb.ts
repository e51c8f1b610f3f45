// Lists kept in one object store of the web view's IndexedDB, whose size is
// not capped the way web storage's is. Each record is a whole list, written
// whole on every change. Lists that earlier versions kept in web storage are
// carried over once, when the database is first made; their old keys go only
// after the copy has been committed. Without IndexedDB the lists stay in web
// storage under those keys. A database the web view has but cannot open (a
// full disk at the first start) fails every write like a full disk would, so
// the user hears of it instead of trusting web storage that may drop the
// write; it is tried again at the next call. The reads and writes of one
// database run one after another, in call order, so a read sees every earlier
// write of the page.
import { webStorage } from '../common/storage';
import { errorText } from '../common/errors';

export interface ListDbShape {
  /** The database; it holds one object store. */
  name: string;
  store: string;
  /** Record key → the web-storage key earlier versions kept that list under. */
  legacyKeys: Readonly<Record<string, string>>;
}

export interface ListDb {
  /** The stored value as written (not checked), or undefined when none is stored or it cannot be read. */
  read(record: string): Promise<unknown>;
  /** Rejects with the reason when the list could not be written. */
  write(record: string, list: readonly unknown[]): Promise<void>;
}

interface Backend {
  read(record: string): Promise<unknown>;
  write(record: string, list: readonly unknown[]): Promise<void>;
}

/** A web-storage list: undefined unless the text is a JSON list. */
export function parseStoredList(text: string | null | undefined): unknown[] | undefined {
  if (!text) return undefined;
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

function readLegacy(key: string | undefined): unknown[] | undefined {
  if (!key) return undefined;
  try {
    return parseStoredList(webStorage()?.getItem(key));
  } catch {
    return undefined;
  }
}

function storageBackend(shape: ListDbShape): Backend {
  return {
    read: async (record) => readLegacy(shape.legacyKeys[record]),
    async write(record, list) {
      const store = webStorage();
      const key = shape.legacyKeys[record];
      if (!store || !key) throw new Error('本机存储不可用');
      store.setItem(key, JSON.stringify(list));
    },
  };
}

/**
 * The lists while the database cannot be opened: read from web storage as
 * before; a write is still left there (a later opening carries it over when
 * it was kept) but fails with the reason the database gave.
 */
function unopenedBackend(shape: ListDbShape, failure: unknown): Backend {
  const storage = storageBackend(shape);
  return {
    read: storage.read,
    async write(record, list) {
      try {
        await storage.write(record, list);
      } catch {
        // the failure below is what the user is told
      }
      throw failure;
    },
  };
}

function idbBackend(db: IDBDatabase, storeName: string): Backend {
  return {
    read: (record) =>
      new Promise((resolve) => {
        try {
          const req = db.transaction(storeName, 'readonly').objectStore(storeName).get(record);
          req.onsuccess = () => resolve(req.result);
          req.onerror = () => resolve(undefined);
        } catch {
          resolve(undefined);
        }
      }),
    write: (record, list) =>
      new Promise((resolve, reject) => {
        const tx = db.transaction(storeName, 'readwrite');
        tx.objectStore(storeName).put(list, record);
        tx.oncomplete = () => resolve();
        tx.onerror = () => reject(tx.error ?? new Error('写入被中止'));
        tx.onabort = () => reject(tx.error ?? new Error('写入被中止'));
      }),
  };
}

/** The database, or why it could not be opened (no failure: there is no IndexedDB at all). */
type Opening = { db: IDBDatabase } | { db: null; failure?: unknown };

/** The database could not be opened; no reason given. */
const UNOPENED = '本机数据库打不开';

/**
 * Opens the database; the first opening makes the store and copies the
 * web-storage lists into it in the same transaction, and only once that has
 * been committed are the old keys removed.
 */
function openIdb(shape: ListDbShape): Promise<Opening> {
  return new Promise((resolve) => {
    try {
      if (typeof indexedDB === 'undefined') {
        resolve({ db: null });
        return;
      }
      const carried: string[] = [];
      const req = indexedDB.open(shape.name, 1);
      req.onupgradeneeded = () => {
        const db = req.result;
        if (db.objectStoreNames.contains(shape.store)) return;
        const store = db.createObjectStore(shape.store);
        for (const [record, key] of Object.entries(shape.legacyKeys)) {
          const legacy = readLegacy(key);
          if (!legacy) continue;
          store.put(legacy, record);
          carried.push(key);
        }
      };
      req.onsuccess = () => {
        for (const key of carried) {
          try {
            webStorage()?.removeItem(key);
          } catch {
            // the copy is in the database; the old key is only ignored from now on
          }
        }
        resolve({ db: req.result });
      };
      req.onerror = () => resolve({ db: null, failure: req.error ?? new Error(UNOPENED) });
      req.onblocked = () => resolve({ db: null, failure: new Error(UNOPENED) });
    } catch (e) {
      resolve({ db: null, failure: e ?? new Error(UNOPENED) });
    }
  });
}

export function listDb(shape: ListDbShape): ListDb {
  let backendTask: Promise<Backend> | null = null;
  let queue: Promise<unknown> = Promise.resolve();
  const backend = () => {
    if (!backendTask)
      backendTask = openIdb(shape).then((opened) => {
        if (opened.db) return idbBackend(opened.db, shape.store);
        if (!('failure' in opened)) return storageBackend(shape);
        backendTask = null;
        return unopenedBackend(shape, opened.failure);
      });
    return backendTask;
  };
  function enqueue<T>(op: (b: Backend) => Promise<T>): Promise<T> {
    const run = queue.then(backend).then(op);
    queue = run.catch(() => undefined);
    return run;
  }
  return {
    read: (record) => enqueue((b) => b.read(record)).catch(() => undefined),
    write: (record, list) => enqueue((b) => b.write(record, list)),
  };
}

/** Why a write failed, as the user reads it. */
export function saveFailureReason(e: unknown): string {
  const name = e && typeof e === 'object' ? (e as { name?: unknown }).name : undefined;
  if (name === 'QuotaExceededError' || /quota/i.test(errorText(e))) return '存储空间不够';
  return errorText(e) || '写入失败';
}

/** "{what}没能保存到本机（{reason}）：…": the line that tells a failed save. */
export function notSavedText(what: string, e: unknown, advice = ''): string {
  return `${what}没能保存到本机（${saveFailureReason(e)}）：这次的改动只在窗口开着时有效${advice}`;
}

type Listener = (message: string) => void;

/** Where a store tells the window that a save failed. */
export function failureNotices() {
  const listeners = new Set<Listener>();
  return {
    /** Calls `listener` with the message of every failed save; returns the unsubscribe. */
    on(listener: Listener): () => void {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    tell(message: string): void {
      for (const l of [...listeners]) l(message);
    },
  };
}
