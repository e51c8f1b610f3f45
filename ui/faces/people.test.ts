import { describe, expect, it, vi } from 'vitest';
import { pictureHeader } from '../../tests/ui-support/images';
import type { FileItem } from '../batch/types';
import { memoryLocalStorage } from '../../tests/ui-support/storage';
import { matchPerson } from './match';
import {
  mergeBackup,
  DESCRIPTOR_LENGTH,
  PEOPLE_KEY,
  clearPeople,
  deletePerson,
  exportPeople,
  importPeople,
  loadPeople,
  mergePeople,
  peopleBackupText,
  rememberPerson,
  renamePerson,
  savePeople,
  setCoverMaker,
  setPersonVectors,
  type PeopleContext,
} from './people';
import { claimOfPicture } from '../common/pictureClaim';
import { onPeopleSaveFailed } from './peopleStore';
import type { FaceCluster, Person } from './types';

const store = memoryLocalStorage();

/** A descriptor of 128 numbers, told apart by `k`. */
const v = (k: number) => Array.from({ length: DESCRIPTOR_LENGTH }, (_, i) => (i === 0 ? k : i === 1 ? k + 0.5 : 0));
// A cover: a JPEG's header claiming 64 × 64, told apart by its tag.
const img = (tag: string) => 'data:image/jpeg;base64,' + Buffer.from([...pictureHeader('image/jpeg', 64, 64), ...Buffer.from(tag)]).toString('base64');
// A cover whose bytes claim a picture past the decode budget (a GIF's screen of 23000 × 23000, one 1 × 1 frame).
const hugeCover = 'data:image/gif;base64,' + Buffer.from([...pictureHeader('image/gif', 23000, 23000), 0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4c, 1, 0, 0x3b]).toString('base64');
// The shell's cover maker as far as these tests need it: what it makes of
// img(tag) is made(tag); bytes that are no sized picture, or tagged "decoy"
// (bytes claiming a small picture that the shell's loader finds huge), it refuses.
const made = (tag: string) => img(`made:${tag}`);
const remade: string[] = [];
setCoverMaker(async (cover) => {
  const bytes = Buffer.from(cover.slice(cover.indexOf(',') + 1), 'base64');
  remade.push(cover);
  const claim = claimOfPicture(new Uint8Array(bytes));
  const tag = bytes.subarray(pictureHeader('image/jpeg', 64, 64).length).toString('latin1');
  if (!(claim.width > 0) || tag === 'decoy') return null;
  return tag.startsWith('made:') ? cover : made(tag);
});
const person = (id: string, name: string, vectors: number[][] = [v(1)], cover?: string): Person =>
  cover ? { id, name, vectors, cover, updatedAt: 1 } : { id, name, vectors, updatedAt: 1 };
/** The stored text's list, once the writes asked for so far are done (reads queue behind them). */
const stored = async () => {
  await loadPeople();
  return JSON.parse(store.getItem(PEOPLE_KEY) ?? 'null');
};

describe('the store', () => {
  it('keeps the newest 8 vectors: 6 held and 5 remembered leave the last 3 old and the 5 new', () => {
    const before = [person('p_1', '小明', [1, 2, 3, 4, 5, 6].map(v), 'c')];
    const after = rememberPerson(before, '小明', [7, 8, 9, 10, 11].map(v), 'other');
    expect(after[0].vectors).toEqual([4, 5, 6, 7, 8, 9, 10, 11].map(v));
    expect(after[0].cover).toBe('c');
    expect(after[0].id).toBe('p_1');
    expect(before[0].vectors).toHaveLength(6);
  });

  it('a new name is appended with a fresh id, its cover and plain lists of numbers', () => {
    const after = rememberPerson([person('p_1', '小明')], '小红', [new Float32Array([0.5, 0.25])], 'cover');
    expect(after).toHaveLength(2);
    expect(after[1].id).toMatch(/^p_\d+_[0-9a-z]{5}$/);
    expect(after[1]).toMatchObject({ name: '小红', vectors: [[0.5, 0.25]], cover: 'cover' });
    expect(JSON.parse(JSON.stringify(after[1].vectors))).toEqual([[0.5, 0.25]]);
    expect('cover' in rememberPerson([], '小蓝', [v(1)], '')[0]).toBe(false);
  });

  it('setting vectors replaces them; an empty list for an unknown name changes nothing, for a known one it stops matches', () => {
    const people = [person('p_1', '小明', [[1, 0]], 'c')];
    expect(setPersonVectors(people, '小红', [])).toEqual(people);
    const emptied = setPersonVectors(people, '小明', []);
    expect(emptied[0]).toMatchObject({ id: 'p_1', vectors: [], cover: 'c' });
    expect(matchPerson(emptied, [1, 0])).toBeNull();
    const added = setPersonVectors(people, '小红', Array.from({ length: 10 }, (_, i) => v(i)));
    expect(added[1].vectors).toEqual([2, 3, 4, 5, 6, 7, 8, 9].map(v));
    expect('cover' in added[1]).toBe(false);
  });

  it.each([
    ['nothing stored', null, []],
    ['not JSON', '{oops', []],
    ['not a list', '{"name":"小明"}', []],
    [
      'entries without a name or a vector list drop out',
      JSON.stringify([{ id: 'a', name: '', vectors: [] }, { id: 'b', name: '小明', vectors: {} }, { id: 'c', name: '小红', vectors: [], updatedAt: 5 }, 7]),
      [{ id: 'c', name: '小红', vectors: [], updatedAt: 5 }],
    ],
    [
      // A short "descriptor" would be compared over its own length and match anyone.
      'only descriptors of exactly 128 finite numbers are kept',
      JSON.stringify([{ id: 'c', name: '全员', vectors: [[1], [-1], v(1).slice(1), [...v(1), 0], [...v(1).slice(1), null], [...v(1).slice(1), '1'], v(2)], updatedAt: 5 }]),
      [{ id: 'c', name: '全员', vectors: [v(2)], updatedAt: 5 }],
    ],
    [
      'a cover that is not an image in the text is dropped',
      JSON.stringify(
        ['http://example.invalid/a.jpg', 'file:///etc/passwd', 'data:text/html,<b>x</b>', 7, hugeCover, 'data:image/jpeg;base64,AAAA', img('ok')].map((cover, i) => ({ id: `p${i}`, name: `人${i}`, vectors: [], cover, updatedAt: 5 })),
      ),
      [0, 1, 2, 3, 4, 5].map((i) => ({ id: `p${i}`, name: `人${i}`, vectors: [], updatedAt: 5 })).concat([{ id: 'p6', name: '人6', vectors: [], cover: made('ok'), coverMade: true, updatedAt: 5 } as never]),
    ],
    [
      // An older version stored covers as they came: the shell makes each again, once.
      'covers the shell has not made are made again by it; the ones it refuses are dropped, their people kept',
      JSON.stringify([
        { id: 'a', name: '甲', vectors: [], cover: img('old'), updatedAt: 5 },
        { id: 'b', name: '乙', vectors: [], cover: img('decoy'), updatedAt: 5 },
        { id: 'c', name: '丙', vectors: [], cover: made('mine'), coverMade: true, updatedAt: 5 },
      ]),
      [
        { id: 'a', name: '甲', vectors: [], cover: made('old'), coverMade: true, updatedAt: 5 },
        { id: 'b', name: '乙', vectors: [], updatedAt: 5 },
        { id: 'c', name: '丙', vectors: [], cover: made('mine'), coverMade: true, updatedAt: 5 },
      ],
    ],
  ])('load: %s', async (_, text, want) => {
    if (text !== null) store.setItem(PEOPLE_KEY, text);
    expect(await loadPeople()).toEqual(want);
    // Saved so: the next load asks the shell for nothing.
    remade.length = 0;
    expect(await loadPeople()).toEqual(want);
    expect(remade).toEqual([]);
  });

  it('a failed write keeps the page working and is told to the window', async () => {
    const told: string[] = [];
    const stop = onPeopleSaveFailed((m) => told.push(m));
    try {
      store.failWrites = true;
      expect(await savePeople([person('p_1', '小明')])).toBe(false);
      expect(told).toEqual(['人物库没能保存到本机（存储空间不够）：这次的改动只在窗口开着时有效，关窗前请先「导出备份」']);
      store.failWrites = false;
      expect(await savePeople([person('p_1', '小明')])).toBe(true);
      expect(told).toHaveLength(1);
    } finally {
      stop();
    }
  });

  it('writes land in call order, and a read waits for the writes asked before it', async () => {
    const a = [person('p_1', '小明')];
    const b = [person('p_1', '小明'), person('p_2', '小红')];
    void savePeople(a);
    void savePeople(b);
    expect((await loadPeople()).map((p) => p.name)).toEqual(['小明', '小红']);
  });
});

interface Harness {
  ctx: PeopleContext;
  library: () => Person[];
  clusters: () => FaceCluster[];
  items: () => FileItem[];
  status: () => string[];
  selection: () => Set<string> | undefined;
}

function harness(people: Person[], extra: Partial<PeopleContext> = {}): Harness {
  let library = people;
  let clusters: FaceCluster[] = [
    { id: 'c_0', name: '小明', score: 1, cover: '', fileIdxs: [0], mainFileIdxs: [0], vectors: [], faces: [] },
    { id: 'c_1', name: '小红', score: 1, cover: '', fileIdxs: [1], mainFileIdxs: [1], vectors: [], faces: [] },
  ];
  let items = ['小明', '小红', '小刚'].map((p, i) => ({ path: `/p/${i}.jpg`, person: p, suggested: `${p}海边` }) as FileItem);
  const status: string[] = [];
  let selection: Set<string> | undefined;
  void savePeople(people);
  const ctx: PeopleContext = {
    people,
    setPeopleLibrary: (p) => (library = p),
    setFaceClusters: (u) => (clusters = u(clusters)),
    setItems: (u) => (items = u(items)),
    setStatusText: (t) => status.push(t),
    setSelectedPeopleIds: (s) => (selection = s),
    ...extra,
  };
  return { ctx, library: () => library, clusters: () => clusters, items: () => items, status: () => status, selection: () => selection };
}

describe('library operations', () => {
  it('renaming carries the new name to clusters and files but not to proposed names', async () => {
    const h = harness([person('p_1', '小明'), person('p_2', '小红')]);
    renamePerson(h.ctx, 'p_1', '  大明 ');
    expect(h.library().map((p) => p.name)).toEqual(['大明', '小红']);
    expect((await stored())[0].name).toBe('大明');
    expect(h.clusters().map((c) => c.name)).toEqual(['大明', '小红']);
    expect(h.items().map((it) => [it.person, it.suggested])).toEqual([
      ['大明', '小明海边'],
      ['小红', '小红海边'],
      ['小刚', '小刚海边'],
    ]);
  });

  it.each([
    ['the same name', 'p_1', '小明'],
    ['spaces only', 'p_1', '   '],
    ['an unknown person', 'p_9', '大明'],
  ])('renaming to %s changes nothing', (_, id, name) => {
    const h = harness([person('p_1', '小明')]);
    renamePerson(h.ctx, id, name);
    expect(h.library().map((p) => p.name)).toEqual(['小明']);
    expect(h.clusters()[0].name).toBe('小明');
  });

  it('deleting keeps the name where the batch uses it; clearing empties the store', async () => {
    const h = harness([person('p_1', '小明'), person('p_2', '小红')]);
    deletePerson(h.ctx, 'p_1');
    expect((await stored()).map((p: Person) => p.id)).toEqual(['p_2']);
    expect(h.clusters()[0].name).toBe('小明');
    clearPeople(h.ctx);
    expect(await stored()).toEqual([]);
    expect(h.library()).toEqual([]);
  });

  it('merging keeps the first ticked person, whatever the list order, and takes the others’ vectors', () => {
    const people = [person('p_1', '小明', [v(1), v(2)], 'ming'), person('p_2', '小红', [v(3)], 'red'), person('p_3', '小刚', [v(4)])];
    const h = harness(people, { selectedPeopleIds: new Set(['p_3', 'p_2', 'p_1']) });
    mergePeople(h.ctx);
    expect(h.library()).toHaveLength(1);
    expect(h.library()[0]).toMatchObject({ id: 'p_3', name: '小刚', vectors: [v(4), v(1), v(2), v(3)], cover: 'ming' });
    expect(h.status()).toEqual(['已把 「小明」、「小红」 并入「小刚」']);
    expect(h.clusters().map((c) => c.name)).toEqual(['小刚', '小刚']);
    expect(h.items().map((it) => it.person)).toEqual(['小刚', '小刚', '小刚']);
    expect(h.selection()).toEqual(new Set());
  });

  it('merging needs two ticked people', () => {
    const h = harness([person('p_1', '小明'), person('p_2', '小红')], { selectedPeopleIds: new Set(['p_1']) });
    mergePeople(h.ctx);
    expect(h.library()).toHaveLength(2);
    expect(h.status()).toEqual([]);
    expect(h.selection()).toBeUndefined();
  });

  it('a deleted person loses its tick, so the ticks count only people still listed', () => {
    const h = harness([person('p_1', '小明'), person('p_2', '小红'), person('p_3', '小刚')], { selectedPeopleIds: new Set(['p_2', 'p_1']) });
    deletePerson(h.ctx, 'p_3');
    expect(h.selection()).toBeUndefined();
    deletePerson(h.ctx, 'p_2');
    expect(h.selection()).toEqual(new Set(['p_1']));
    clearPeople(h.ctx);
    expect(h.selection()).toEqual(new Set());
  });

  it.each([
    // Ticked, then deleted where the ticks were not told: those ticks are dropped.
    ['one of two ticked is gone: nothing to merge, the stale tick goes', ['p_1', 'p_9'], ['p_1'], 3, []],
    ['the first ticked is gone: the first ticked still listed keeps', ['p_9', 'p_3', 'p_1'], [], 2, ['已把 「小明」 并入「小刚」']],
    ['a gone one among three: the other two merge', ['p_2', 'p_9', 'p_1'], [], 2, ['已把 「小明」 并入「小红」']],
  ])('merging ticks of people no longer in the library: %s', (_, ticked, left, count, status) => {
    const h = harness([person('p_1', '小明'), person('p_2', '小红'), person('p_3', '小刚')], { selectedPeopleIds: new Set(ticked) });
    mergePeople(h.ctx);
    expect(h.selection()).toEqual(new Set(left));
    expect(h.library()).toHaveLength(count);
    expect(h.status()).toEqual(status);
  });

  it('the library falls back to storage when the window holds none', async () => {
    const h = harness([person('p_1', '小明')], { people: undefined });
    await renamePerson(h.ctx, 'p_1', '大明');
    expect((await stored())[0].name).toBe('大明');
  });
});

describe('export and import', () => {
  // The window's library: its cover one the shell made.
  const people: Person[] = [{ ...person('p_1', '小明', [v(1)], img('ming')), coverMade: true }, person('p_2', '小红', [v(2)])];

  it('exports the library as the backup file and reports the count', async () => {
    const writes: [string, string][] = [];
    const saveDialog = vi.fn(async () => '/home/u/备份.json');
    const h = harness(people, { saveDialog, writeTextFile: async (p, t) => void writes.push([p, t]) });
    await exportPeople(h.ctx);
    expect(saveDialog).toHaveBeenCalledWith({ defaultPath: '灵序坊人物库备份.json', filters: [{ name: 'JSON', extensions: ['json'] }] });
    expect(writes).toEqual([['/home/u/备份.json', peopleBackupText(people)]]);
    // Without the mark of covers the shell made: whoever imports it has them made again.
    expect(writes[0][1]).toBe(JSON.stringify(people.map(({ coverMade: _made, ...p }) => p), null, 2));
    expect(h.status()).toEqual(['人物库已导出（2 人）']);
  });

  it('export: cancel says nothing, a failed write says why, an empty library opens no dialog', async () => {
    const cancel = harness(people, { saveDialog: async () => null });
    await exportPeople(cancel.ctx);
    expect(cancel.status()).toEqual([]);
    const fail = harness(people, { saveDialog: async () => '/x.json', writeTextFile: () => Promise.reject('写入文件失败：权限不够') });
    await exportPeople(fail.ctx);
    expect(fail.status()).toEqual(['导出失败：写入文件失败：权限不够']);
    const saveDialog = vi.fn();
    await exportPeople(harness([], { saveDialog }).ctx);
    expect(saveDialog).not.toHaveBeenCalled();
  });

  const importing = (text: string | Error, extra: Partial<PeopleContext> = {}) =>
    harness(people, {
      openDialog: async () => ['/b.json'],
      readTextFile: async () => {
        if (text instanceof Error) throw text;
        return text;
      },
      ...extra,
    });

  it("an imported backup's cover claiming a picture past the decode budget is dropped, its person kept", () => {
    const out = mergeBackup([], [{ name: '大图', vectors: [v(1)], cover: hugeCover }, { name: '小图', vectors: [v(2)], cover: img('small') }]);
    expect(out?.people.map((p) => [p.name, p.cover])).toEqual([
      ['大图', undefined],
      ['小图', img('small')],
    ]);
  });

  it('imports new people, merges same names into the existing person, and counts both', async () => {
    const backup = [
      { id: 'p_1', name: '小明', vectors: [v(5)], cover: img('theirs') }, // same id and name
      { id: 'p_7', name: '小刚', vectors: [v(6)], cover: img('gang') },
      { id: 'p_8', name: '小刚', vectors: [v(7)] }, // same name twice: merged into the one just added
      { id: 'p_2', name: '小兰', vectors: [v(8), 'bad', [1, 'x'], [1], v(9).slice(1)], cover: 'http://example.invalid/x.jpg' }, // an id already taken by 小红
      { name: '', vectors: [] },
      { name: '无向量' },
    ];
    const h = importing(JSON.stringify(backup));
    await importPeople(h.ctx);
    expect(h.status()).toEqual(['导入完成：新增 2 人，同名合并 2 人']);
    const lib = h.library();
    expect(lib.map((p) => p.name)).toEqual(['小明', '小红', '小刚', '小兰']);
    expect(lib[0]).toMatchObject({ id: 'p_1', vectors: [v(1), v(5)], cover: img('ming') });
    // A backup's cover is the one the shell made of it.
    expect(lib[2]).toMatchObject({ id: 'p_7', vectors: [v(6), v(7)], cover: made('gang'), coverMade: true });
    expect(lib[3].id).not.toBe('p_2');
    expect(lib[3].vectors).toEqual([v(8)]);
    expect('cover' in lib[3]).toBe(false);
    expect(await stored()).toEqual(lib);
  });

  it('a backup whose cover the shell refuses is imported without that cover; a mark the file carries is not believed', async () => {
    const backup = [
      { id: 'p_7', name: '小刚', vectors: [v(6)], cover: img('decoy') },
      { id: 'p_8', name: '小兰', vectors: [v(7)], cover: img('lan'), coverMade: true },
      { id: 'p_9', name: '小美', vectors: [v(8)], cover: 'data:image/jpeg;base64,AAAA', coverMade: true },
    ];
    remade.length = 0;
    const h = importing(JSON.stringify(backup));
    await importPeople(h.ctx);
    expect(h.status()).toEqual(['导入完成：新增 3 人']);
    expect(h.library().slice(2)).toEqual([
      { id: 'p_7', name: '小刚', vectors: [v(6)], updatedAt: expect.any(Number) },
      { id: 'p_8', name: '小兰', vectors: [v(7)], cover: made('lan'), coverMade: true, updatedAt: expect.any(Number) },
      { id: 'p_9', name: '小美', vectors: [v(8)], updatedAt: expect.any(Number) },
    ]);
    expect(remade).toEqual([img('decoy'), img('lan'), 'data:image/jpeg;base64,AAAA']);
    expect(await stored()).toEqual(h.library());
  });

  it.each([
    ['an empty list', '[]'],
    ['a list without a single person', '[1, 2, {"foo": 3}, {"name": "", "vectors": []}]'],
  ])('%s adds no one and says so', async (_, text) => {
    const h = importing(text);
    await importPeople(h.ctx);
    expect(h.status()).toEqual(['导入完成：新增 0 人']);
    expect(h.library()).toEqual(people);
  });

  it('a backup taken into an empty window merges into the stored library, not over it', async () => {
    await savePeople(people);
    const h = importing(JSON.stringify([{ id: 'p_7', name: '小刚', vectors: [v(6)] }]), { people: [] });
    await importPeople(h.ctx);
    expect(h.status()).toEqual(['导入完成：新增 1 人']);
    expect((await stored()).map((p: Person) => p.name)).toEqual(['小明', '小红', '小刚']);
  });

  it('an import that cannot be saved says so and changes nothing', async () => {
    const h = importing(JSON.stringify([{ id: 'p_7', name: '小刚', vectors: [v(6)] }]));
    const before = await stored();
    store.failWrites = true;
    await importPeople(h.ctx);
    expect(h.status()).toEqual(['导入失败：人物库没能保存到本机（存储空间不够）']);
    expect(h.library()).toEqual(people);
    expect(await stored()).toEqual(before);
  });

  it('the message leaves out merges when there were none', async () => {
    const h = importing(JSON.stringify([{ id: '', name: '小刚', vectors: [] }]));
    await importPeople(h.ctx);
    expect(h.status()).toEqual(['导入完成：新增 1 人']);
    expect(h.library()[2].id).toMatch(/^p_\d+_[0-9a-z]{5}$/);
  });

  it.each([
    ['a JSON object', '{"people":[]}', '导入失败：这个文件不是人物库备份'],
    ['text that is not JSON', 'not json', /^导入失败：.+/],
    ['an unreadable file', new Error('读取文件失败：没有这个文件'), '导入失败：读取文件失败：没有这个文件'],
  ])('a bad import (%s) is refused and changes nothing', async (_, text, message) => {
    const h = importing(text as string | Error);
    const before = await stored();
    await importPeople(h.ctx);
    expect(h.status()).toHaveLength(1);
    expect(h.status()[0]).toMatch(message);
    expect(h.library()).toEqual(people);
    expect(await stored()).toEqual(before);
  });

  it('a cancelled dialog or more than one file does nothing', async () => {
    for (const answer of [null, ['/a.json', '/b.json']]) {
      const readTextFile = vi.fn();
      const h = harness(people, { openDialog: async () => answer, readTextFile });
      await importPeople(h.ctx);
      expect(readTextFile).not.toHaveBeenCalled();
      expect(h.status()).toEqual([]);
    }
  });
});
