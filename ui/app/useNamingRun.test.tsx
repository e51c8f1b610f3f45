// @vitest-environment jsdom
// The run wired into real React state: updates land on the batch as it is then.
import { act, useEffect, useRef, useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FileItem } from '../batch/types';
import { rowFromSeed, seedOf } from '../batch/walk';
import type { NamingResult } from '../naming/types';
import type { GenerateProgress, NamingServices } from '../naming/run';
import { useNamingRun, type NamingRunHandlers } from './useNamingRun';
import { handleDrop, loadFolders, type BatchContext } from '../batch/load';
import { MSG_RUN_STOPPED, MSG_WAIT_FACES } from '../naming/run';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Window {
  items: FileItem[];
  loadedRoots: string[];
  setStatusText(text: string): void;
  progress: GenerateProgress | null;
  status: string;
  replaceUndo: Record<string, string>;
  lastReplaceKey: string;
  setItems(update: (prev: FileItem[]) => FileItem[]): void;
  setLoadedRoots(roots: string[]): void;
  naming: NamingRunHandlers;
}

function gate() {
  let open!: () => void;
  const opened = new Promise<void>((resolve) => (open = resolve));
  return { open, opened };
}

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

/** Mounts a window that holds only what the run touches; the analysis of `waitAt` waits for `release`. */
function mount(paths: string[], waitAt: string, faceScanRunningRef = { current: false }) {
  const win = {} as Window;
  const release = gate();
  const reached = gate();
  const services: Partial<NamingServices> = {
    resolveFileDate: async () => null,
    readExifGps: async () => null,
    analyzeFile: async (path): Promise<NamingResult> => {
      if (path === waitAt) {
        reached.open();
        await release.opened;
      }
      return { name: `名字${path.slice(-5, -4)}`, summary: '' };
    },
    sleep: () => new Promise((resolve) => setTimeout(resolve, 1)),
  };
  function Harness() {
    const [items, setItems] = useState<FileItem[]>(() => paths.map((p) => rowFromSeed(seedOf(p))));
    const itemsRef = useRef(items);
    useEffect(() => {
      itemsRef.current = items;
    }, [items]);
    const [loadedRoots, setLoadedRoots] = useState<string[]>(['/b']);
    const [progress, setGenerateProgress] = useState<GenerateProgress | null>(null);
    const [status, setStatusText] = useState('');
    const [replaceUndo, setReplaceUndo] = useState<Record<string, string>>({ '/b/a.jpg': '旧' });
    const [lastReplaceKey, setLastReplaceKey] = useState('旧→新');
    const naming = useNamingRun({
      itemsRef,
      setItems,
      aiSettings: { provider: 'openai', model: 'm' },
      stylePref: { presetId: 'default', text: '' },
      batchBackground: '',
      mainPerson: '',
      loadedRoots,
      faceScanRunningRef,
      isPreviewMode: false,
      setStatusText,
      setGeneratingIdx: () => {},
      setGenerateProgress,
      setLastEngineInfo: () => {},
      setEngineStatus: () => {},
      setEngineMessage: () => {},
      setReplaceUndo,
      setLastReplaceKey,
      services,
    });
    Object.assign(win, { items, loadedRoots, progress, status, replaceUndo, lastReplaceKey, setItems, setLoadedRoots, setStatusText, naming });
    return null;
  }
  const el = document.createElement('div');
  root = createRoot(el);
  act(() => root!.render(<Harness />));
  return { win, release, reached };
}

/** Waits, with React's updates flushed, until the run has ended. */
async function runEnded(win: Window): Promise<void> {
  await act(() => vi.waitFor(() => expect(win.naming.runningRef.current).toBe(false)));
}

describe('useNamingRun', () => {
  it('startNaming clears the replace state; a name typed mid-run survives the run', async () => {
    const { win, release, reached } = mount(['/b/a.jpg', '/b/b.jpg', '/b/c.jpg'], '/b/b.jpg');
    act(() => win.naming.startNaming());
    await act(async () => reached.opened);
    expect(win.replaceUndo).toEqual({});
    expect(win.lastReplaceKey).toBe('');
    expect(win.progress).toEqual({ done: 1, total: 3, ok: 1, fail: 0 });
    act(() => win.setItems((prev) => prev.map((r) => (r.path === '/b/c.jpg' ? { ...r, suggested: '我改的' } : r))));
    await act(async () => release.open());
    await runEnded(win);
    expect(win.items.map((r) => [r.suggested, r.status])).toEqual([
      ['名字a', 'done'],
      ['名字b', 'done'],
      ['我改的', 'done'],
    ]);
    expect(win.progress).toBeNull();
    expect(win.status).toBe('生成完成，检查一下，然后点「应用新名称」');
  });

  it('the same folder loaded again mid-run is not written over', async () => {
    const { win, release, reached } = mount(['/b/a.jpg', '/b/b.jpg', '/b/c.jpg'], '/b/b.jpg');
    act(() => win.naming.generateNames());
    await act(async () => reached.opened);
    const fresh = ['/b/a.jpg', '/b/b.jpg', '/b/c.jpg'].map((p) => rowFromSeed(seedOf(p)));
    act(() => {
      win.setLoadedRoots(['/b']);
      win.setItems(() => fresh);
    });
    await act(async () => release.open());
    await runEnded(win);
    expect(win.items).toBe(fresh);
    expect(win.progress).toBeNull();
    expect(win.naming.runningRef.current).toBe(false);
  });

  it('adding a folder mid-run keeps the run writing', async () => {
    const { win, release, reached } = mount(['/b/a.jpg', '/b/b.jpg'], '/b/b.jpg');
    act(() => win.naming.generateNames());
    await act(async () => reached.opened);
    act(() => {
      win.setLoadedRoots(['/b', '/c']);
      win.setItems((prev) => [...prev.map((r) => ({ ...r })), rowFromSeed(seedOf('/c/x.jpg'))]);
    });
    await act(async () => release.open());
    await runEnded(win);
    expect(win.items.map((r) => [r.path, r.suggested])).toEqual([
      ['/b/a.jpg', '名字a'],
      ['/b/b.jpg', '名字b'],
      ['/c/x.jpg', ''],
    ]);
  });
});

describe('a run waiting for the face scan', () => {
  /** The window's batch handlers over a folder listing held in memory. */
  function batchOf(win: Window, listing: Record<string, string[]>): BatchContext {
    return {
      get items() {
        return win.items;
      },
      folder: '/b',
      get loadedRoots() {
        return win.loadedRoots;
      },
      generating: false,
      applyingRef: { current: false },
      setItems: (rows) => win.setItems(() => rows),
      setFolder() {},
      setLoadedRoots: (roots) => win.setLoadedRoots(roots),
      setStatusText: (t) => win.setStatusText(t),
      clearSelection() {},
      resetBatchState() {},
      rememberRecentFolders() {},
      scheduleFaceScan() {},
      stat: async (p) => ({ isFile: !listing[p], isDirectory: !!listing[p], isSymlink: false, size: 1, mtime: null, birthtime: null }),
      readDir: async (p) => (listing[p] ?? []).map((name) => ({ name, isFile: true, isDirectory: false, isSymlink: false })),
    };
  }

  it('names the batch a drop added to meanwhile, the dropped file too', async () => {
    const scan = { current: true };
    const { win, release } = mount(['/b/a.jpg', '/b/b.jpg'], '', scan);
    release.open();
    act(() => win.naming.generateNames());
    expect(win.status).toBe(MSG_WAIT_FACES);
    await act(() => handleDrop(batchOf(win, { '/b': ['a.jpg', 'b.jpg', 'n.jpg'] }), ['/b']));
    expect(win.items.map((r) => r.path)).toEqual(['/b/a.jpg', '/b/b.jpg', '/b/n.jpg']);
    act(() => void (scan.current = false));
    await runEnded(win);
    expect(win.items.map((r) => [r.suggested, r.status])).toEqual([
      ['名字a', 'done'],
      ['名字b', 'done'],
      ['名字n', 'done'],
    ]);
    expect(win.status).toBe('生成完成，检查一下，然后点「应用新名称」');
  });

  it('a batch replaced meanwhile stops the run, and the status line says so', async () => {
    const scan = { current: true };
    const { win, release } = mount(['/b/a.jpg'], '', scan);
    release.open();
    act(() => win.naming.generateNames());
    await act(() => loadFolders(batchOf(win, { '/c': ['x.jpg'] }), ['/c']));
    act(() => void (scan.current = false));
    await runEnded(win);
    expect(win.items.map((r) => [r.path, r.suggested])).toEqual([['/c/x.jpg', '']]);
    expect(win.status).toBe(MSG_RUN_STOPPED);
  });
});
