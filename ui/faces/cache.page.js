// The face-result cache in the web view's real IndexedDB.
const T = window.__sorvioTest;
const C = await T.load('faces/cache');

const db = await C.openFaceCache();
T.check('database opens', !!db);

const tx = (mode, fn) =>
  new Promise((resolve, reject) => {
    const t = db.transaction('faces', mode);
    const out = fn(t.objectStore('faces'));
    t.oncomplete = () => resolve(out && 'result' in out ? out.result : undefined);
    t.onerror = () => reject(t.error);
  });
const clear = () => tx('readwrite', (s) => void s.clear());
const count = () => tx('readonly', (s) => s.count());
const raw = (key) => tx('readonly', (s) => s.get(key));
const allKeys = () => tx('readonly', (s) => s.getAllKeys());
const face = (i) => ({ d: Array.from({ length: 128 }, (_, k) => (i + k) / 1000), t: '', a: 100 + i, q: 0.5 });
const seed = (n, usedOf) =>
  tx('readwrite', (s) => {
    for (let i = 0; i < n; i++) s.put({ n: 1, faces: [face(i)], used: usedOf(i) }, C.faceCacheKey(`/photos/${i}.jpg`, 1000 + i, 1700000000000 + i));
  });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

await T.test('keys, packing and unpacking', async () => {
  const key = C.faceCacheKey('/a/b.jpg', 123, 456);
  T.eq('key', key, '/a/b.jpg\n123\n456');
  T.eq('key path', C.cacheKeyPath(key), '/a/b.jpg');
  const result = { faceCount: 1, faces: [{ descriptor: new Float32Array([0.5, 0.25]), thumb: 'data:x', area: 10, quality: 0.9 }], cached: true };
  const packed = C.packFaceResult(result);
  T.eq('packed', packed, { n: 1, faces: [{ d: [0.5, 0.25], t: 'data:x', a: 10, q: 0.9 }] });
  T.eq('unpacked', C.unpackFaceResult(packed), { faces: [{ descriptor: [0.5, 0.25], thumb: 'data:x', area: 10, quality: 0.9 }], faceCount: 1 });
  T.eq('missing faces', C.unpackFaceResult({ n: 2 }), { faces: [], faceCount: 2 });
});

await T.test('a write stores with used = now and reads back', async () => {
  await clear();
  const key = C.faceCacheKey('/x.jpg', 1, 2);
  const before = Date.now();
  await C.putCachedFaces(key, { n: 1, faces: [face(1)] });
  const stored = await raw(key);
  T.check('used set on write', stored.used >= before, JSON.stringify(stored.used));
  T.eq('read', await C.getCachedFaces(key), { n: 1, faces: [face(1)] });
  T.eq('miss', await C.getCachedFaces('/nope\n1\n2'), null);
  await tx('readwrite', (s) => void s.put({ n: 1, faces: 'bad', used: 1 }, 'bad'));
  T.eq('faces not a list is a miss', await C.getCachedFaces('bad'), null);
});

await T.test('1,500 entries are kept; the 1,501st write prunes only the least recently used', async () => {
  await clear();
  await seed(1500, (i) => 1000 + ((i * 7) % 1500));
  await C.pruneFaceCache();
  T.eq('1500 kept', await count(), 1500);
  const oldest = C.faceCacheKey('/photos/0.jpg', 1000, 1700000000000);
  await C.putCachedFaces(C.faceCacheKey('/new.jpg', 1, 1), { n: 1, faces: [face(9)] });
  for (let i = 0; i < 50 && (await count()) > 1500; i++) await sleep(20);
  T.eq('back to 1500', await count(), 1500);
  T.eq('oldest gone', await raw(oldest), undefined);
  T.check('newest kept', !!(await raw(C.faceCacheKey('/new.jpg', 1, 1))));
});

await T.test('a read refreshes used so a photo seen in every scan survives pruning', async () => {
  await clear();
  await seed(1500, (i) => 1000 + i);
  const seen = C.faceCacheKey('/photos/0.jpg', 1000, 1700000000000);
  const hit = await C.getCachedFaces(seen);
  T.check('hit', hit && hit.n === 1);
  for (let i = 0; i < 50 && (await raw(seen)).used < 10000; i++) await sleep(20);
  T.check('used refreshed', (await raw(seen)).used > Date.now() - 60000);
  await C.putCachedFaces(C.faceCacheKey('/new2.jpg', 1, 1), { n: 1, faces: [face(2)] });
  await C.pruneFaceCache();
  T.check('read entry kept', !!(await raw(seen)));
  T.eq('next oldest gone', await raw(C.faceCacheKey('/photos/1.jpg', 1001, 1700000000001)), undefined);
});

await T.test('re-keying moves only exact paths and keeps size, time and used', async () => {
  await clear();
  const k1 = C.faceCacheKey('/p/x', 10, 20);
  const k2 = C.faceCacheKey('/p/x/y.jpg', 11, 21);
  const k3 = C.faceCacheKey('/p/a.jpg', 12, 22);
  const k4 = C.faceCacheKey('/p/b.jpg', 12, 22);
  await tx('readwrite', (s) => {
    s.put({ n: 1, faces: [face(1)], used: 111 }, k1);
    s.put({ n: 1, faces: [face(2)], used: 222 }, k2);
    s.put({ n: 1, faces: [face(3)], used: 333 }, k3);
    s.put({ n: 1, faces: [face(4)], used: 444 }, k4);
  });
  // A swap of two photos with the same size and time must lose neither.
  await C.rekeyFaceCache([
    { from: '/p/x', to: '/p/z' },
    { from: '/p/a.jpg', to: '/p/b.jpg' },
    { from: '/p/b.jpg', to: '/p/a.jpg' },
  ]);
  T.eq('keys', (await allKeys()).sort(), [k3, k4, C.faceCacheKey('/p/x/y.jpg', 11, 21), C.faceCacheKey('/p/z', 10, 20)].sort());
  T.eq('moved value', (await raw(C.faceCacheKey('/p/z', 10, 20))).used, 111);
  T.eq('prefix path untouched', (await raw(k2)).used, 222);
  T.eq('swap a', (await raw(k3)).used, 444);
  T.eq('swap b', (await raw(k4)).used, 333);
  C.migrateFaceCache([{ from: '/p/z', to: '/p/x' }]);
  for (let i = 0; i < 50 && !(await raw(k1)); i++) await sleep(20);
  T.eq('migrate moves back without waiting', (await raw(k1))?.used, 111);
  C.migrateFaceCache([]);
});

await clear();
await T.done();
