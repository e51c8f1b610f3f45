// Face-result cache: detection results per photo version in IndexedDB, at
// most FACE_CACHE_LIMIT of them, least recently used removed first. Lives
// outside the face networks' module so the rename flows reach it cheaply.

export const FACE_CACHE_DB = 'sorvio-facecache-v1';
export const FACE_CACHE_STORE = 'faces';
export const FACE_CACHE_LIMIT = 1500;

export interface DetectedFace {
  descriptor: number[] | Float32Array;
  thumb: string;
  area: number;
  quality: number;
}

export interface FaceScanResult {
  faces: DetectedFace[];
  faceCount: number;
  cached?: boolean;
}

export interface PackedFace {
  d: number[];
  t: string;
  a: number;
  q: number;
}

export interface PackedFaceResult {
  n: number;
  faces: PackedFace[];
}

export interface FaceCacheEntry extends PackedFaceResult {
  used: number;
}

/** A rename or move, as the history records it. */
export interface PathMove {
  from: string;
  to: string;
}

export function faceCacheKey(path: string, size: number, mtimeMs: number): string {
  return `${path}\n${size}\n${mtimeMs}`;
}

/** The path line of a key. */
export function cacheKeyPath(key: string): string {
  const nl = key.indexOf('\n');
  return nl < 0 ? key : key.slice(0, nl);
}

export function packFaceResult(result: FaceScanResult): PackedFaceResult {
  return {
    n: result.faceCount,
    faces: result.faces.map((f) => ({ d: Array.from(f.descriptor), t: f.thumb, a: f.area, q: f.quality })),
  };
}

export function unpackFaceResult(value: { n: number; faces?: PackedFace[] }): FaceScanResult {
  const faces = Array.isArray(value.faces) ? value.faces : [];
  return {
    faces: faces.map((f) => ({ descriptor: f.d, thumb: f.t, area: f.a, quality: f.q })),
    faceCount: value.n,
  };
}

let openTask: Promise<IDBDatabase | null> | null = null;

/** The database, opened once per page; a failed open stands until reload. */
export function openFaceCache(): Promise<IDBDatabase | null> {
  if (!openTask) {
    openTask = new Promise<IDBDatabase | null>((resolve) => {
      try {
        if (typeof indexedDB === 'undefined') {
          resolve(null);
          return;
        }
        const req = indexedDB.open(FACE_CACHE_DB, 1);
        req.onupgradeneeded = () => {
          const db = req.result;
          if (!db.objectStoreNames.contains(FACE_CACHE_STORE)) db.createObjectStore(FACE_CACHE_STORE);
        };
        req.onsuccess = () => resolve(req.result);
        req.onerror = () => resolve(null);
        req.onblocked = () => resolve(null);
      } catch {
        resolve(null);
      }
    });
  }
  return openTask;
}

/** Ends when the transaction completes, errs or aborts. */
function settled(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => resolve();
    tx.onabort = () => resolve();
  });
}

function request<T>(req: IDBRequest<T>): Promise<T | undefined> {
  return new Promise((resolve) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => resolve(undefined);
  });
}

/** Puts the entry back with `used` = now, if it is still there. */
export async function touchCachedFaces(key: string): Promise<void> {
  try {
    const db = await openFaceCache();
    if (!db) return;
    const tx = db.transaction(FACE_CACHE_STORE, 'readwrite');
    const store = tx.objectStore(FACE_CACHE_STORE);
    const req = store.get(key);
    req.onsuccess = () => {
      const v = req.result as FaceCacheEntry | undefined;
      if (v) store.put({ ...v, used: Date.now() }, key);
    };
    await settled(tx);
  } catch {
    // a missed refresh only ages the entry
  }
}

/** The stored result of a photo version, or null; refreshes `used` in the background. */
export async function getCachedFaces(key: string): Promise<PackedFaceResult | null> {
  try {
    const db = await openFaceCache();
    if (!db) return null;
    const tx = db.transaction(FACE_CACHE_STORE, 'readonly');
    const value = (await request(tx.objectStore(FACE_CACHE_STORE).get(key))) as FaceCacheEntry | undefined;
    if (!value || !Array.isArray(value.faces)) return null;
    void touchCachedFaces(key);
    return { n: value.n, faces: value.faces };
  } catch {
    return null;
  }
}

/** Stores a packed result under the key, then prunes in the background. */
export async function putCachedFaces(key: string, packed: PackedFaceResult): Promise<void> {
  try {
    const db = await openFaceCache();
    if (!db) return;
    const tx = db.transaction(FACE_CACHE_STORE, 'readwrite');
    const entry: FaceCacheEntry = { n: packed.n, faces: packed.faces, used: Date.now() };
    tx.objectStore(FACE_CACHE_STORE).put(entry, key);
    await settled(tx);
    void pruneFaceCache();
  } catch {
    // a lost write is a later miss
  }
}

/** Walks every entry with a cursor; a cursor error ends the walk with what was seen. */
function walkEntries(db: IDBDatabase, visit: (key: string, value: FaceCacheEntry) => void): Promise<void> {
  return new Promise((resolve) => {
    try {
      const tx = db.transaction(FACE_CACHE_STORE, 'readonly');
      const req = tx.objectStore(FACE_CACHE_STORE).openCursor();
      req.onsuccess = () => {
        const cursor = req.result;
        if (!cursor) {
          resolve();
          return;
        }
        visit(String(cursor.key), cursor.value as FaceCacheEntry);
        cursor.continue();
      };
      req.onerror = () => resolve();
      tx.onabort = () => resolve();
    } catch {
      resolve();
    }
  });
}

/** Deletes the least recently used entries beyond FACE_CACHE_LIMIT. */
export async function pruneFaceCache(): Promise<void> {
  try {
    const db = await openFaceCache();
    if (!db) return;
    const seen: { key: string; used: number }[] = [];
    await walkEntries(db, (key, value) => seen.push({ key, used: typeof value?.used === 'number' ? value.used : 0 }));
    if (seen.length <= FACE_CACHE_LIMIT) return;
    // Array sort is stable: equal times keep the cursor's key order.
    seen.sort((a, b) => a.used - b.used);
    const tx = db.transaction(FACE_CACHE_STORE, 'readwrite');
    const store = tx.objectStore(FACE_CACHE_STORE);
    for (const { key } of seen.slice(0, seen.length - FACE_CACHE_LIMIT)) store.delete(key);
    await settled(tx);
  } catch {
    // pruning again later
  }
}

/** Moves entries whose path equals a `from` to the same key under `to`. */
export async function rekeyFaceCache(pairs: readonly PathMove[]): Promise<void> {
  if (!pairs.length) return;
  try {
    const db = await openFaceCache();
    if (!db) return;
    const map = new Map<string, string>();
    for (const p of pairs) map.set(p.from, p.to);
    const moves: { key: string; value: FaceCacheEntry; next: string }[] = [];
    await walkEntries(db, (key, value) => {
      const path = cacheKeyPath(key);
      const to = map.get(path);
      if (to !== undefined) moves.push({ key, value, next: to + key.slice(path.length) });
    });
    if (!moves.length) return;
    const tx = db.transaction(FACE_CACHE_STORE, 'readwrite');
    const store = tx.objectStore(FACE_CACHE_STORE);
    // All deletes first: a moved entry may land on a key another move frees.
    for (const m of moves) store.delete(m.key);
    for (const m of moves) store.put(m.value, m.next);
    await settled(tx);
  } catch {
    // entries under old paths are only misses
  }
}

/** Re-keys after the application moved files; never waits, never fails. */
export function migrateFaceCache(pairs: readonly PathMove[]): void {
  if (!pairs.length) return;
  rekeyFaceCache(pairs).catch(() => {});
}
