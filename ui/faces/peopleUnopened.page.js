// The people library when the web view's IndexedDB cannot be opened, as on a
// disk that is full at the first start that would carry the library over
// from web storage: a change is told as not saved, never reported as saved,
// and once there is room again the next save lands in the database.
const T = window.__sorvioTest;

const descriptor = (seed) => Array.from({ length: 128 }, (_, k) => Math.sin(seed * 131 + k) * 0.2);
const stored = () => storedRecord('sorvio-people-v1', 'people', 'library');

const legacy = [{ id: 'p_1_aaaaa', name: '小明', vectors: [descriptor(1)], updatedAt: 5 }];
localStorage.setItem('sv_people_v1', JSON.stringify(legacy));

// Every opening fails the way the web view fails it on a full disk, until `full` is cleared.
const realOpen = IDBFactory.prototype.open;
let full = true;
let refused = 0;
IDBFactory.prototype.open = function (...args) {
  if (!full) return realOpen.apply(this, args);
  refused++;
  const req = { error: new DOMException('The quota has been exceeded.', 'QuotaExceededError'), result: undefined };
  setTimeout(() => req.onerror?.(new Event('error')));
  return req;
};

const P = await T.load('faces/people');
const S = await T.load('faces/peopleStore');
const told = [];
S.onPeopleSaveFailed((m) => told.push(m));

await T.test('a person added while the store cannot be opened is told as not saved', async () => {
  const people = await P.loadPeople();
  T.eq('the library from web storage', people.map((p) => p.name), ['小明']);
  const added = P.rememberPerson(people, '小红', [descriptor(2)], 'data:image/jpeg;base64,AAAA');
  T.eq('not saved', await P.savePeople(added), false);
  T.eq('told like a failed save', told, ['人物库没能保存到本机（存储空间不够）：这次的改动只在窗口开着时有效，关窗前请先「导出备份」']);
  T.check('the database was asked for', refused > 0, String(refused));
});

await T.test('with room again, the next save lands in the database', async () => {
  full = false;
  const people = P.rememberPerson(await P.loadPeople(), '小红', [descriptor(2)], 'data:image/jpeg;base64,AAAA');
  T.eq('saved', await P.savePeople(people), true);
  T.eq('in the database', ((await stored()) ?? []).map((p) => p.name), ['小明', '小红']);
  T.eq('nothing more told', told.length, 1);
});

await T.done();
