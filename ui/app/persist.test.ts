import { describe, expect, it } from 'vitest';
import { DEFAULT_OLLAMA_MODEL } from '../ai/settings';
import {
  forgetOpenFolders, forgetWatchedFolders, loadOpenFolders, loadRecentFolders, loadWatchedFolders, loadWriteXmp, nextRecentFolders, OPEN_FOLDERS_KEY,
  OPEN_FOLDERS_MAX, readStoredAiSettings, saveOpenFolders, saveRecentFolders, saveWatchedFolders, saveWriteXmp, WATCHED_FOLDERS_KEY,
  loadOpenFiles, loadWatchedKnown, OPEN_FILES_KEY, OPEN_FILES_MAX_CHARS, saveOpenFiles, saveWatchedKnown, WATCHED_KNOWN_KEY, WATCHED_KNOWN_MAX_CHARS,
} from './persist';
import { remainingCount, templatePreviewValues, SAMPLE_TEMPLATE_VALUES } from './state';
import { previewItems, readPageFlags, recoveredText, withoutRecoveryFlag } from './preview';
import type { FileItem } from '../batch/types';
import { fileRow } from '../../tests/ui-support/batch';

function memoryStore(init: Record<string, string> = {}) {
  const data = new Map(Object.entries(init));
  return {
    data,
    getItem: (k: string) => (data.has(k) ? data.get(k)! : null),
    setItem: (k: string, v: string) => void data.set(k, v),
  };
}
const broken = {
  getItem: () => {
    throw new Error('denied');
  },
  setItem: () => {
    throw new Error('full');
  },
};

describe('stored records', () => {
  it.each([
    ['["/a", 3, "/b", null, "/c", "/d", "/e"]', ['/a', '/b', '/c', '/d']],
    ['{"0":"/a"}', []],
    ['"/a"', []],
    ['not json', []],
  ])('recent folders from %s', (raw, want) => {
    expect(loadRecentFolders(memoryStore({ sv_recent_folders: raw }))).toEqual(want);
  });

  it('remembers the given paths first, drops old spellings of them and keeps four', () => {
    expect(nextRecentFolders(['/Photos/', '/b', '/c', '/d'], ['/photos'])).toEqual(['/photos', '/b', '/c', '/d']);
    // A backslash is part of a folder's name, not a separator: /p\q is not /p/q.
    expect(nextRecentFolders(['/p\\q', '/b'], ['/p/q'])).toEqual(['/p/q', '/p\\q', '/b']);
    expect(nextRecentFolders(['/a', '/b', '/c', '/d'], ['/x', '/y', '/B/'])).toEqual(['/x', '/y', '/B/', '/a']);
    const store = memoryStore();
    saveRecentFolders(['/x'], store);
    expect(store.data.get('sv_recent_folders')).toBe('["/x"]');
    expect(() => saveRecentFolders(['/x'], broken)).not.toThrow();
  });

  it('reads the XMP switch as on only for "1"', () => {
    for (const [raw, on] of [['1', true], ['0', false], ['true', false]] as const) expect(loadWriteXmp(memoryStore({ sv_xmp: raw }))).toBe(on);
    expect(loadWriteXmp(broken)).toBe(false);
    const store = memoryStore();
    saveWriteXmp(false, store);
    expect(store.data.get('sv_xmp')).toBe('0');
  });

  it('lays stored AI settings over the defaults, keeping unknown fields and never the keys', () => {
    expect(readStoredAiSettings(memoryStore({ sv_ai_settings: '{"provider":"ollama","extra":1,"apiKey":"k"}' }))).toEqual({
      provider: 'ollama',
      model: DEFAULT_OLLAMA_MODEL,
      extra: 1,
    });
    expect(readStoredAiSettings(memoryStore({ sv_ai_settings: '{oops' }))).toEqual({ provider: 'builtin', model: DEFAULT_OLLAMA_MODEL });
    expect(readStoredAiSettings(broken)).toEqual({ provider: 'builtin', model: DEFAULT_OLLAMA_MODEL });
  });
});

describe('derived values and preview data', () => {
  const row = (over: Partial<FileItem>): FileItem => fileRow('/p/20240101_西湖断桥残雪.jpg', over);

  it('counts rows still to name', () => {
    const items = [
      row({ status: 'pending' }),
      row({ status: 'error' }),
      row({ suggested: '湖边散步' }),
      row({ suggested: '西湖断桥残雪_01' }),
      row({ name: 'IMG_1.jpg', suggested: 'IMG_1' }),
    ];
    expect(remainingCount(items)).toBe(4);
  });

  it('previews the template with the first named row or the fixed sample', () => {
    expect(templatePreviewValues(undefined)).toEqual(SAMPLE_TEMPLATE_VALUES);
    expect(templatePreviewValues(row({ suggested: '断桥', date: '2024-01-01', gps: '杭州' }))).toEqual({
      orig: '20240101_西湖断桥残雪', ext: 'jpg', type: 'jpg', subject: '断桥', gps: '杭州', index: 1, date: '2024-01-01',
    });
  });

  it('keeps the open folders for a page loaded again, within bounds, and forgets them', () => {
    const store = { ...memoryStore(), removeItem: (k: string) => void store.data.delete(k) };
    saveOpenFolders(['/照片/2024', '/照片/旅行'], store);
    expect(loadOpenFolders(store)).toEqual(['/照片/2024', '/照片/旅行']);
    // Many or very long folders: the leading ones that fit.
    saveOpenFolders(Array.from({ length: 500 }, (_, i) => `/f${i}`), store);
    expect(loadOpenFolders(store)).toHaveLength(OPEN_FOLDERS_MAX);
    saveOpenFolders(['/short', '/' + 'x'.repeat(40000), '/after'], store);
    expect(loadOpenFolders(store)).toEqual(['/short']);
    // Whatever else is stored reads as texts only, or nothing.
    for (const [raw, want] of [['["/a", 3, "", "/b"]', ['/a', '/b']], ['{"0":"/a"}', []], ['not json', []]] as const) {
      store.data.set(OPEN_FOLDERS_KEY, raw);
      expect(loadOpenFolders(store), raw).toEqual(want);
    }
    forgetOpenFolders(store);
    expect(store.data.has(OPEN_FOLDERS_KEY)).toBe(false);
    expect(loadOpenFolders(broken)).toEqual([]);
    expect(() => forgetOpenFolders({ removeItem: () => { throw new Error('denied'); } })).not.toThrow();
  });

  it('keeps the watched folder beside them within the same bounds; a page started afresh forgets both', () => {
    const store = { ...memoryStore(), removeItem: (k: string) => void store.data.delete(k) };
    expect(loadWatchedFolders(store)).toBeNull();
    saveWatchedFolders(['/照片/2024'], store);
    expect(loadWatchedFolders(store)).toEqual(['/照片/2024']);
    // Kept, but nothing of it readable: a watcher ran on a folder not known any more.
    saveWatchedFolders(['/' + 'x'.repeat(40000)], store);
    expect(loadWatchedFolders(store)).toEqual([]);
    for (const [raw, want] of [['["/a", 3]', ['/a']], ['{"0":"/a"}', []], ['not json', []]] as const) {
      store.data.set(WATCHED_FOLDERS_KEY, raw);
      expect(loadWatchedFolders(store), raw).toEqual(want);
    }
    forgetWatchedFolders(store);
    expect(loadWatchedFolders(store)).toBeNull();
    saveOpenFolders(['/a'], store);
    saveWatchedFolders(['/a'], store);
    forgetOpenFolders(store);
    expect([store.data.has(OPEN_FOLDERS_KEY), store.data.has(WATCHED_FOLDERS_KEY)]).toEqual([false, false]);
    expect(loadWatchedFolders(broken)).toBeNull();
  });

  it('keeps what the watcher knows for its own folder only, and the batch\'s files beyond its folders; a page started afresh forgets them', () => {
    const store = { ...memoryStore(), removeItem: (k: string) => void store.data.delete(k) };
    const root = '/mnt/u盘/老照片';
    expect(loadWatchedKnown(root, store)).toBeNull();
    // A path outside the folder (a photo moved into a person's folder elsewhere) is not the folder's.
    saveWatchedKnown(`${root}/`, [`${root}/a.jpg`, `${root}/sub/b.txt`, '/elsewhere/c.jpg'], store);
    expect(loadWatchedKnown(`${root}/`, store)).toEqual(new Set([`${root}/a.jpg`, `${root}/sub/b.txt`]));
    expect(loadWatchedKnown('/mnt/u盘/别的', store)).toBeNull();
    for (const raw of ['not json', '[]', `{"root":"${root}","files":"a.jpg"}`]) {
      store.data.set(WATCHED_KNOWN_KEY, raw);
      expect(loadWatchedKnown(root, store), raw).toBeNull();
    }
    // Beyond the bound nothing is kept, rather than a part that would make the rest news.
    saveWatchedKnown(root, [`${root}/a.jpg`], store);
    saveWatchedKnown(root, Array.from({ length: 3 }, (_, i) => `${root}/${i}${'x'.repeat(WATCHED_KNOWN_MAX_CHARS / 2)}`), store);
    expect(loadWatchedKnown(root, store)).toBeNull();

    expect(loadOpenFiles(store)).toEqual([]);
    saveOpenFiles(['/a/1.jpg', '/b/2.txt'], store);
    expect(loadOpenFiles(store)).toEqual(['/a/1.jpg', '/b/2.txt']);
    saveOpenFiles(['/short.jpg', '/' + 'x'.repeat(OPEN_FILES_MAX_CHARS), '/after.jpg'], store);
    expect(loadOpenFiles(store)).toEqual(['/short.jpg']);
    store.data.set(OPEN_FILES_KEY, '["/a.jpg", 3, ""]');
    expect(loadOpenFiles(store)).toEqual(['/a.jpg']);

    saveWatchedKnown(root, [`${root}/a.jpg`], store);
    forgetWatchedFolders(store);
    expect(loadWatchedKnown(root, store)).toBeNull();
    saveWatchedKnown(root, [`${root}/a.jpg`], store);
    saveOpenFiles(['/a.jpg'], store);
    forgetOpenFolders(store);
    expect([store.data.has(WATCHED_KNOWN_KEY), store.data.has(OPEN_FILES_KEY)]).toEqual([false, false]);
  });

  it.each([
    ['?recovered=crash', 'crash', false, '页面意外中断，已重新载入', ''],
    ['?preview=1&recovered=memory', 'memory', false, '页面占用内存过多被系统结束，已重新载入', '?preview=1'],
    ['?recovered=crash&n=3', 'crash', true, '页面意外中断，已重新载入 · 中断前的改名已记入历史，可点「恢复原名」撤回', '?n=3'],
    ['?n=3', '', true, '', '?n=3'],
  ])('a page loaded again after its web process ended (%s) says so once', (search, why, journaled, line, after) => {
    const flags = readPageFlags(search);
    expect(flags.recovered).toBe(why);
    expect(recoveredText(flags.recovered, journaled)).toBe(line);
    expect(withoutRecoveryFlag(search)).toBe(after);
  });

  it('reads the page flags and builds the preview batch', () => {
    expect(readPageFlags('?preview=true&n=3')).toMatchObject({ isPreviewMode: false, count: 3 });
    expect(readPageFlags('?preview=1&n=7x&dragdemo=1&ringdemo')).toEqual({ isPreviewMode: true, count: 7, ringDemo: true, dragDemo: true, recovered: '' });
    const rows = previewItems(7);
    expect(rows.map((r) => r.name)).toEqual([
      '001_IMG_20240912_8842.jpg', '002_未命名文档(3).pdf', '003_clip_2026_01.mp4', '004_scan001.png', '005_微信图片_202.png', '006_IMG_20240912_8842.jpg', '007_未命名文档(3).pdf',
    ]);
    expect(new Set(rows.map((r) => r.path)).size).toBe(7);
    expect(previewItems(0).map((r) => r.name)[0]).toBe('IMG_20240912_8842.jpg');
  });
});
