// Where the people library is kept: the web view's IndexedDB, whose size is
// not capped the way web storage's is (a few hundred people would not fit
// there). A library that earlier versions left in web storage is carried over
// once, when the database is first made. Without IndexedDB the library falls
// back to web storage. Reads and writes run one after another, in call order,
// so a read sees every earlier write of this page.
import { webStorage } from '../common/storage';
import { errorText } from '../common/errors';

export const PEOPLE_DB = 'sorvio-people-v1';
export const PEOPLE_STORE = 'people';
/** The one record of the store: the whole list, in library order. */
export const PEOPLE_RECORD = 'library';
/** The web-storage key of earlier versions (and of the fallback). */
export const LEGACY_PEOPLE_KEY = 'sv_people_v1';

interface Backend {
  /** The stored list as it was written, or undefined when none is stored. */
  read(): Promise<unknown>;
  /** Rejects when the list could not be written. */
  write(list: readonly unknown[]): Promise<void>;
}

function parseLegacy(text: string | null | undefined): unknown[] | undefined {
  if (!text) return undefined;
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

const storageBackend: Backend = {
  async read() {
    try {
      return parseLegacy(webStorage()?.getItem(LEGACY_PEOPLE_KEY));
    } catch {
      return undefined;
    }
  },
  async write(list) {
    const store = webStorage();
    if (!store) throw new Error('本机存储不可用');
    store.setItem(LEGACY_PEOPLE_KEY, JSON.stringify(list));
  },
};

function idbBackend(db: IDBDatabase): Backend {
  return {
    read: () =>
      new Promise((resolve) => {
        try {
          const req = db.transaction(PEOPLE_STORE, 'readonly').objectStore(PEOPLE_STORE).get(PEOPLE_RECORD);
          req.onsuccess = () => resolve(req.result);
          req.onerror = () => resolve(undefined);
        } catch {
          resolve(undefined);
        }
      }),
    write: (list) =>
      new Promise((resolve, reject) => {
        const tx = db.transaction(PEOPLE_STORE, 'readwrite');
        tx.objectStore(PEOPLE_STORE).put(list, PEOPLE_RECORD);
        tx.oncomplete = () => resolve();
        tx.onerror = () => reject(tx.error ?? new Error('写入被中止'));
        tx.onabort = () => reject(tx.error ?? new Error('写入被中止'));
      }),
  };
}

/**
 * Opens the database; the first opening makes the store and carries the
 * web-storage library into it in the same transaction, and only once that
 * has been committed is the old key removed.
 */
function openIdb(): Promise<IDBDatabase | null> {
  return new Promise((resolve) => {
    try {
      if (typeof indexedDB === 'undefined') {
        resolve(null);
        return;
      }
      let carried = false;
      const req = indexedDB.open(PEOPLE_DB, 1);
      req.onupgradeneeded = () => {
        const db = req.result;
        if (db.objectStoreNames.contains(PEOPLE_STORE)) return;
        const store = db.createObjectStore(PEOPLE_STORE);
        let legacy: unknown[] | undefined;
        try {
          legacy = parseLegacy(webStorage()?.getItem(LEGACY_PEOPLE_KEY));
        } catch {
          legacy = undefined;
        }
        if (legacy) {
          store.put(legacy, PEOPLE_RECORD);
          carried = true;
        }
      };
      req.onsuccess = () => {
        if (carried) {
          try {
            webStorage()?.removeItem(LEGACY_PEOPLE_KEY);
          } catch {
            // the copy is in the database; the old key is only ignored from now on
          }
        }
        resolve(req.result);
      };
      req.onerror = () => resolve(null);
      req.onblocked = () => resolve(null);
    } catch {
      resolve(null);
    }
  });
}

let backendTask: Promise<Backend> | null = null;
let queue: Promise<unknown> = Promise.resolve();

function backend(): Promise<Backend> {
  if (!backendTask) backendTask = openIdb().then((db) => (db ? idbBackend(db) : storageBackend));
  return backendTask;
}

function enqueue<T>(op: (b: Backend) => Promise<T>): Promise<T> {
  const run = queue.then(() => backend()).then(op);
  queue = run.catch(() => undefined);
  return run;
}

/** The stored list as written (not checked), or undefined when none is stored. */
export function readStoredPeople(): Promise<unknown> {
  return enqueue((b) => b.read()).catch(() => undefined);
}

/** Writes the whole list; rejects with the reason when it could not be written. */
export function writeStoredPeople(list: readonly unknown[]): Promise<void> {
  return enqueue((b) => b.write(list));
}

/** Why a write failed, as the user reads it. */
export function saveFailureReason(e: unknown): string {
  const name = e && typeof e === 'object' ? (e as { name?: unknown }).name : undefined;
  if (name === 'QuotaExceededError' || /quota/i.test(errorText(e))) return '存储空间不够';
  return errorText(e) || '写入失败';
}

export function peopleSaveFailedText(e: unknown): string {
  return `人物库没能保存到本机（${saveFailureReason(e)}）：这次的改动只在窗口开着时有效，关窗前请先「导出备份」`;
}

type FailureListener = (message: string) => void;
const listeners = new Set<FailureListener>();

/** Calls `listener` with the message whenever a save of the library fails; returns the unsubscribe. */
export function onPeopleSaveFailed(listener: FailureListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function reportPeopleSaveFailure(e: unknown): void {
  const message = peopleSaveFailedText(e);
  for (const l of [...listeners]) l(message);
}
