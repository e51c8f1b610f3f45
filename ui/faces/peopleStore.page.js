// The people library in the web view's real IndexedDB: a library left in web
// storage is carried over once, and a library far beyond what web storage
// holds is saved and read back whole.
const T = window.__sorvioTest;

const descriptor = (seed) => Array.from({ length: 128 }, (_, k) => Math.sin(seed * 131 + k) * 0.2);
const stored = () => storedRecord('sorvio-people-v1', 'people', 'library');
// A cover: a real JPEG, of noise.
const jpegCover = (side) => {
  const c = document.createElement('canvas');
  c.width = c.height = side;
  const g = c.getContext('2d');
  const px = g.createImageData(side, side);
  let seed = 7;
  for (let i = 0; i < px.data.length; i++) px.data[i] = i % 4 === 3 ? 255 : (seed = (seed * 1103515245 + 12345) >>> 0) >>> 24;
  g.putImageData(px, 0, 0);
  return c.toDataURL('image/jpeg', 0.9);
};
const smallCover = jpegCover(8);

// Before the store is first opened: what an earlier version left behind.
const legacy = [
  { id: 'p_1_aaaaa', name: '小明', vectors: [descriptor(1), [1]], cover: smallCover, updatedAt: 5 },
  { id: 'p_2_bbbbb', name: '', vectors: [] },
  { id: 'p_3_ccccc', name: '小红', vectors: [descriptor(3)], cover: 'http://example.invalid/x.jpg', updatedAt: 6 },
];
localStorage.setItem('sv_people_v1', JSON.stringify(legacy));
const P = await T.load('faces/people');

await T.test('a library in web storage is carried over once', async () => {
  const people = await P.loadPeople();
  T.eq('read back, checked', people.map(({ cover, ...p }) => p), [
    { id: 'p_1_aaaaa', name: '小明', vectors: [descriptor(1)], coverMade: true, updatedAt: 5 },
    { id: 'p_3_ccccc', name: '小红', vectors: [descriptor(3)], updatedAt: 6 },
  ]);
  // A cover an older version stored is made again by the shell once, and kept so.
  const made = people[0].cover;
  T.check('the cover is the shell\'s JPEG of it', String(made).startsWith('data:image/jpeg;base64,') && made !== smallCover, String(made).slice(0, 30));
  T.eq('the database holds the list as it was, that cover made again', await stored(), [{ ...legacy[0], cover: made, coverMade: true }, legacy[1], legacy[2]]);
  T.eq('the old key is gone', localStorage.getItem('sv_people_v1'), null);
  // Written again by an older version: it is not carried a second time.
  localStorage.setItem('sv_people_v1', '[{"id":"x","name":"旧的","vectors":[]}]');
  T.eq('not carried again', (await P.loadPeople()).map((p) => p.name), ['小明', '小红']);
  localStorage.removeItem('sv_people_v1');
});

await T.test('300 people with 8 descriptors and a cover each are saved whole', async () => {
  const cover = jpegCover(64);
  const people = Array.from({ length: 300 }, (_, i) => ({
    id: `p_${1700000000000 + i}_abcde`,
    name: `人物${i}号`,
    vectors: Array.from({ length: 8 }, (_, k) => descriptor(i * 8 + k)),
    cover,
    // Covers the page drew from the shell's pixels.
    coverMade: true,
    updatedAt: 1700000000000 + i,
  }));
  const chars = JSON.stringify(people).length;
  T.check('more than web storage holds', chars > 2_600_000, String(chars));
  T.note('libraryChars', chars);
  T.eq('saved', await P.savePeople(people), true);
  T.eq('read back', await P.loadPeople(), people);
  T.eq('in the database', (await stored()).length, 300);
});

await T.done();
