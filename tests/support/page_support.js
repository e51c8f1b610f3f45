// Put in front of every script the test harness runs in a page.

/** Polls `fn` (which may return a promise) until it gives a truthy value, and returns that; fails after `ms`. */
async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/**
 * What the main window's apply and undo need beside their rows, for a page
 * test: `setItems` keeps the rows where the test reads them, `s` collects the
 * history and the status line.
 */
function applyWiring(setItems, s) {
  return {
    applyingRef: { current: false }, setApplying() {}, setApplyingPath() {}, setItems,
    setRenameHistory: (u) => (s.history = typeof u === 'function' ? u(s.history) : u),
    setStatusText: (t) => (s.status = t), migrateFaceCache() {},
  };
}

/** The byte at offset `i` of the tests' patterned files (tests/support/bytes.h). */
const patternByte = (i) => ((i * 131) + Math.floor(i / 4096)) & 255;

/** One record of an IndexedDB store as the page's database holds it. */
function storedRecord(db, store, key) {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open(db);
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      if (!open.result.objectStoreNames.contains(store)) {
        open.result.close();
        resolve(undefined);
        return;
      }
      const req = open.result.transaction(store).objectStore(store).get(key);
      req.onsuccess = () => {
        open.result.close();
        resolve(req.result);
      };
      req.onerror = () => reject(req.error);
    };
  });
}
