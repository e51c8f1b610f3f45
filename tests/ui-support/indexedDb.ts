// A small in-memory IndexedDB: what the page's list stores use of it (open
// with an upgrade, one object store, get and put in a transaction), with the
// order of events the web view gives: the upgrade's writes are committed
// before the open succeeds, and a transaction completes after its requests.
// `failWrites` makes read-write transactions abort as a full disk does;
// `failUpgrade` makes the first opening abort after its upgrade ran.

type Handler = ((this: unknown, ev: unknown) => void) | null;

class Request<T> {
  result: T | undefined;
  error: DOMException | null = null;
  transaction: Transaction | null = null;
  onsuccess: Handler = null;
  onerror: Handler = null;
  onupgradeneeded: Handler = null;
  onblocked: Handler = null;
}

class Store {
  constructor(
    private data: Map<string, unknown>,
    private tx: Transaction,
  ) {}
  get(key: string) {
    const req = new Request<unknown>();
    this.tx.pending.push(() => {
      req.result = this.tx.db.clone(this.data.get(key));
      req.onsuccess?.call(req, {});
    });
    return req;
  }
  put(value: unknown, key: string) {
    const req = new Request<string>();
    const copy = this.tx.db.clone(value);
    this.tx.pending.push(() => {
      this.tx.writes.push(() => this.data.set(key, copy));
      req.result = key;
      req.onsuccess?.call(req, {});
    });
    return req;
  }
}

class Transaction {
  pending: (() => void)[] = [];
  writes: (() => void)[] = [];
  error: DOMException | null = null;
  oncomplete: Handler = null;
  onerror: Handler = null;
  onabort: Handler = null;
  constructor(
    readonly db: Database,
    readonly mode: string,
  ) {}
  objectStore(name: string) {
    const data = this.db.stores.get(name);
    if (!data) throw new DOMException(`no store ${name}`, 'NotFoundError');
    return new Store(data, this);
  }
  /** Runs the requests, then commits or aborts; resolves when the events have fired. */
  async settle(fail: boolean): Promise<boolean> {
    await Promise.resolve();
    for (let i = 0; i < this.pending.length; i++) this.pending[i]();
    await Promise.resolve();
    if (fail) {
      this.error = new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      this.onerror?.call(this, {});
      this.onabort?.call(this, {});
      return false;
    }
    for (const w of this.writes) w();
    this.oncomplete?.call(this, {});
    return true;
  }
}

class Database {
  stores = new Map<string, Map<string, unknown>>();
  upgrade: Transaction | null = null;
  constructor(
    readonly name: string,
    public version: number,
    private owner: FakeIndexedDb,
  ) {}
  clone<T>(v: T): T {
    return v === undefined ? v : structuredClone(v);
  }
  get objectStoreNames() {
    return { contains: (n: string) => this.stores.has(n) };
  }
  createObjectStore(name: string) {
    if (!this.upgrade) throw new DOMException('not in an upgrade', 'InvalidStateError');
    const data = new Map<string, unknown>();
    this.stores.set(name, data);
    return new Store(data, this.upgrade);
  }
  transaction(name: string, mode = 'readonly') {
    if (!this.stores.has(name)) throw new DOMException(`no store ${name}`, 'NotFoundError');
    const tx = new Transaction(this, mode);
    void tx.settle(mode === 'readwrite' && this.owner.failWrites);
    return tx;
  }
  close() {}
}

export class FakeIndexedDb {
  dbs = new Map<string, Database>();
  failWrites = false;
  failUpgrade = false;
  opens = 0;

  open(name: string, version = 1) {
    this.opens++;
    const req = new Request<Database>();
    void (async () => {
      await Promise.resolve();
      const known = this.dbs.get(name);
      if (known && known.version >= version) {
        req.result = known;
        req.onsuccess?.call(req, {});
        return;
      }
      // The upgrade works on a copy that only becomes the database once committed.
      const db = new Database(name, version, this);
      if (known) for (const [k, v] of known.stores) db.stores.set(k, new Map(v));
      const tx = new Transaction(db, 'versionchange');
      req.result = db;
      req.transaction = tx;
      db.upgrade = tx;
      req.onupgradeneeded?.call(req, {});
      const committed = await tx.settle(this.failUpgrade);
      db.upgrade = null;
      if (!committed) {
        req.error = new DOMException('The upgrade was aborted.', 'AbortError');
        req.result = undefined;
        req.onerror?.call(req, {});
        return;
      }
      this.dbs.set(name, db);
      req.onsuccess?.call(req, {});
    })();
    return req;
  }

  /** A record as committed, or undefined. */
  record(db: string, store: string, key: string): unknown {
    return this.dbs.get(db)?.stores.get(store)?.get(key);
  }
}
