// The folder watcher: new files in the batch's first folder join the batch
// once two polls in a row have seen them unchanged.
import { stat as shellStat, toFsError } from '../shell/fs';
import type { FileItem } from './types';
import { pairFiles, rowFromSeed, walkFolder, WALK_LIMIT, type Seed } from './walk';
import { shownFolderName } from '../common/paths';
import { watchMovesDone } from '../common/moves';

export const WATCH_INTERVAL_MS = 3000;
/** Polls in a row that must see a new file unchanged before it is reported. */
export const WATCH_STABLE_POLLS = 2;

export interface WatchFs {
  walk(root: string): Promise<Seed[]>;
  /** Size and modification time of a file; fails when it is gone. */
  stat(path: string): Promise<{ size: number; mtime: Date | null }>;
}

export interface WatchTimers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(timer: unknown): void;
}

const shellWatchFs: WatchFs = {
  walk: (root) => walkFolder(root, WALK_LIMIT),
  stat: shellStat,
};

const realTimers: WatchTimers = {
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (t) => clearInterval(t as ReturnType<typeof setInterval>),
};

interface Candidate {
  polls: number;
  /** Size and time as last seen: a file still being written changes between polls. */
  signature: string;
}

export class FolderWatcher {
  timer: unknown = null;
  readonly known = new Set<string>();
  readonly candidates = new Map<string, Candidate>();
  /** Bumped by every start and stop: a walk that began under another one is dropped. */
  private session = 0;
  private polling = false;
  /** Ends the subscription to the application's own moves; set while started. */
  private unlisten: (() => void) | null = null;
  /** Moves done while the first walk runs, laid over its result. */
  private startMoves: [string, string][] | null = null;
  /** The known set changed since `onKnown` last heard of it. */
  private knownChanged = false;
  /** Hears the known set after the first walk and after a poll that changed it. */
  onKnown: ((known: ReadonlySet<string>) => void) | null = null;

  constructor(
    readonly root: string,
    readonly onNew: (seeds: Seed[]) => void,
    private readonly fs: WatchFs = shellWatchFs,
    private readonly timers: WatchTimers = realTimers,
  ) {}

  get running(): boolean {
    return this.timer !== null;
  }

  /**
   * Takes the folder's present files as known, then polls every `intervalMs`.
   * Polling starts only from a walk that succeeded: without the present files
   * every one of them would be reported as new. A failed walk rejects (no
   * timer runs); a stop meanwhile cancels the start quietly.
   *
   * With `before` (what an earlier watcher of this folder knew), only those of
   * the present files are known: the others came while nobody watched, and
   * the walk counts as the first of the polls that must see them unchanged.
   */
  async start(intervalMs = WATCH_INTERVAL_MS, before?: ReadonlySet<string> | null): Promise<void> {
    this.stopTimer();
    this.candidates.clear();
    const session = ++this.session;
    // A file this application moves (apply, undo, sorting, person folders)
    // is one the batch holds already: its new path is known, not new.
    this.unlisten ??= watchMovesDone((from, to) => {
      this.startMoves?.push([from, to]);
      this.noteMove(from, to);
    });
    const moves: [string, string][] = [];
    this.startMoves = moves;
    let seeds: Seed[];
    try {
      seeds = await this.fs.walk(this.root);
    } catch (e) {
      if (session !== this.session) return;
      throw e;
    } finally {
      if (this.startMoves === moves) this.startMoves = null;
    }
    if (session !== this.session) return; // stopped meanwhile
    const unseen = before ? seeds.filter((s) => !before.has(s.path)) : [];
    const signatures = await this.signatures(unseen);
    if (session !== this.session) return;
    this.known.clear();
    for (const s of seeds) if (!before || before.has(s.path)) this.known.add(s.path);
    for (const s of unseen) {
      const signature = signatures.get(s.path);
      if (signature != null) this.candidates.set(s.path, { polls: 1, signature });
    }
    for (const [from, to] of moves) this.noteMove(from, to);
    this.timer = this.timers.setInterval(() => void this.poll(), intervalMs);
    this.knownChanged = true;
    this.tellKnown();
  }

  /** Size and time of each file; null for one that is gone. */
  private async signatures(seeds: readonly Seed[]): Promise<Map<string, string | null>> {
    const out = new Map<string, string | null>();
    for (const s of seeds) {
      try {
        const info = await this.fs.stat(s.path);
        out.set(s.path, `${info.size}:${info.mtime ? info.mtime.getTime() : ''}`);
      } catch {
        out.set(s.path, null);
      }
    }
    return out;
  }

  private tellKnown(): void {
    if (!this.knownChanged) return;
    this.knownChanged = false;
    this.onKnown?.(this.known);
  }

  stop(): void {
    this.session++;
    this.stopTimer();
    this.candidates.clear();
    this.unlisten?.();
    this.unlisten = null;
  }

  private noteMove(from: string, to: string): void {
    this.known.delete(from);
    this.known.add(to);
    this.candidates.delete(to);
    // Heard of at the next poll: a burst of moves is one write.
    this.knownChanged = true;
  }

  private stopTimer(): void {
    if (this.timer !== null) this.timers.clearInterval(this.timer);
    this.timer = null;
  }

  /**
   * One look at the folder. Skipped while the previous poll still walks, so a
   * slow folder cannot pile up polls; its result is dropped when the watcher
   * was stopped or restarted meanwhile.
   */
  async poll(): Promise<void> {
    // Only a started watcher knows the folder's files; others would report them all.
    if (this.polling || !this.running) return;
    this.polling = true;
    const session = this.session;
    try {
      let seeds: Seed[];
      try {
        seeds = await this.fs.walk(this.root);
      } catch {
        return; // folder unreachable for now: nothing changes
      }
      const fresh = seeds.filter((s) => !this.known.has(s.path));
      const signatures = await this.signatures(fresh);
      if (session !== this.session) return;
      const reported: Seed[] = [];
      const seen = new Set<string>();
      for (const s of fresh) {
        const signature = signatures.get(s.path);
        if (signature == null || this.known.has(s.path)) continue;
        seen.add(s.path);
        const prev = this.candidates.get(s.path);
        const polls = prev && prev.signature === signature ? prev.polls + 1 : 1;
        if (polls >= WATCH_STABLE_POLLS) {
          this.candidates.delete(s.path);
          this.known.add(s.path);
          this.knownChanged = true;
          reported.push({ path: s.path, name: s.name, ext: s.ext });
        } else {
          this.candidates.set(s.path, { polls, signature });
        }
      }
      for (const path of [...this.candidates.keys()]) if (!seen.has(path)) this.candidates.delete(path);
      if (reported.length) this.onNew(reported);
      // Kept after the batch has the news: a page that dies in between hears it again rather than never.
      this.tellKnown();
    } finally {
      this.polling = false;
    }
  }
}

type Update<T> = T | ((prev: T) => T);

export interface WatchContext {
  watcher: FolderWatcher | null;
  items: readonly FileItem[];
  /** The batch as it is now: the watcher reports long after the click that started it. */
  itemsRef: { readonly current: readonly FileItem[] };
  loadedRoots: readonly string[];
  folder: string;
  setWatcher(w: FolderWatcher | null): void;
  setItems(update: Update<FileItem[]>): void;
  setToolsMessage(text: string): void;
  setStatusText(text: string): void;
  /** Makes the watcher; tests drive their own polls. */
  createWatcher?: (root: string, onNew: (seeds: Seed[]) => void) => FolderWatcher;
  /** Keeps the watched folder (null: none) for a page loaded again after its web process died. */
  keepWatched?(root: string | null): void;
  /** Keeps the files the watcher of `root` knows, for the same page. */
  keepKnown?(root: string, known: ReadonlySet<string>): void;
}

export const MSG_WATCH_STOPPED = '已停止盯这个文件夹';
export const STATUS_WATCH_STOPPED = '已停止监控';
export const MSG_WATCH_NO_BATCH = '还没选文件夹。先关掉这里选一个文件夹，才知道要盯哪里';
export const MSG_WATCH_NO_FOLDER = '还没选文件夹';
export const STATUS_WATCHING = '监控中… 新增文件会自动加入列表';

/** The reported seeds whose exact path the batch lacks, once each. */
export function unlistedSeeds(items: readonly FileItem[], seeds: readonly Seed[]): Seed[] {
  const have = new Set(items.map((it) => it.path));
  const out: Seed[] = [];
  for (const s of seeds) {
    if (have.has(s.path)) continue;
    have.add(s.path);
    out.push(s);
  }
  return out;
}

/** Rows for reported seeds whose exact path the batch lacks, appended and paired over the whole batch. */
export function addWatchedFiles(items: readonly FileItem[], seeds: readonly Seed[]): FileItem[] {
  const added = unlistedSeeds(items, seeds).map(rowFromSeed);
  if (added.length === 0) return items as FileItem[];
  // Copies: pairing marks rows in place and the old ones belong to the last render.
  const next = [...items.map((it) => ({ ...it })), ...added];
  pairFiles(next);
  return next;
}

function watchingMessage(name: string): string {
  return `正在盯着「${name}」。之后往这个文件夹里新拷进去的照片，会自动加进待命名列表——适合边拍边传，不用每次重新选文件夹。`;
}

/**
 * Starts a watcher on `root`, switched on at once. `started` settles after the
 * first walk: with the error when it failed (the watcher is off again), else
 * with null.
 */
function watchFolder(
  ctx: WatchContext,
  root: string,
  before?: ReadonlySet<string> | null,
): { name: string; started: Promise<{ error: unknown } | null> } {
  const onNew = (seeds: Seed[]) => {
    // Only files that join the batch are news; a path it holds already (a
    // file moved into place meanwhile) is not.
    const added = unlistedSeeds(ctx.itemsRef.current, seeds).length;
    if (added === 0) return;
    ctx.setItems((prev) => addWatchedFiles(prev, seeds));
    ctx.setStatusText(`监控发现 ${added} 个新文件，已加入列表`);
  };
  const watcher = ctx.createWatcher ? ctx.createWatcher(root, onNew) : new FolderWatcher(root, onNew);
  if (ctx.keepKnown) {
    const keep = ctx.keepKnown.bind(ctx);
    watcher.onKnown = (known) => keep(root, known);
  }
  const started = watcher.start(WATCH_INTERVAL_MS, before).then(
    () => null,
    (error: unknown) => {
      // Only a watcher still switched on gets here: a stop cancels quietly.
      watcher.stop();
      ctx.setWatcher(null);
      ctx.keepWatched?.(null);
      return { error };
    },
  );
  ctx.setWatcher(watcher);
  ctx.keepWatched?.(root);
  return { name: shownFolderName(root), started };
}

/** The tools tab's "开启" / "停止". */
export function toggleWatch(ctx: WatchContext): void {
  if (ctx.watcher) {
    ctx.watcher.stop();
    ctx.setWatcher(null);
    ctx.keepWatched?.(null);
    ctx.setToolsMessage(MSG_WATCH_STOPPED);
    ctx.setStatusText(STATUS_WATCH_STOPPED);
    return;
  }
  if (ctx.items.length === 0) {
    ctx.setToolsMessage(MSG_WATCH_NO_BATCH);
    return;
  }
  const root = ctx.loadedRoots[0] ?? ctx.folder;
  if (!root) {
    ctx.setToolsMessage(MSG_WATCH_NO_FOLDER);
    return;
  }
  const { name, started } = watchFolder(ctx, root);
  void started.then((failed) => {
    if (!failed) return;
    ctx.setToolsMessage(watchFailedMessage(name, failed.error));
    ctx.setStatusText(`${STATUS_WATCH_FAILED}「${name}」`);
  });
  ctx.setToolsMessage(watchingMessage(name));
  ctx.setStatusText(STATUS_WATCHING);
}

export const MSG_RESUME_UNKNOWN = '页面重新载入后，不知道之前盯的是哪个文件夹，监控已停止。要接着盯，请在这里再点一次「开启」。';
/** What the status line adds when the page loaded again cannot watch again. */
export const NOTE_RESUME_UNKNOWN = '监控已停止，可在「高级设置 → 更多能力」里重新开启';

/**
 * The page loaded again after its web process died watches the folder the
 * dead page watched (`roots` as kept; empty when it was not known). With
 * `known` (the files the dead page's watcher knew), a file that came while
 * the page was dead is news at the first polls. Resolves with "" once it
 * watches, else with the status line's word that watching stopped; the tools
 * tab says why.
 */
export async function resumeWatching(
  ctx: WatchContext,
  roots: readonly string[],
  known?: ReadonlySet<string> | null,
): Promise<string> {
  if (ctx.watcher) return '';
  const root = roots[0];
  if (!root) {
    ctx.keepWatched?.(null);
    ctx.setToolsMessage(MSG_RESUME_UNKNOWN);
    return NOTE_RESUME_UNKNOWN;
  }
  const { name, started } = watchFolder(ctx, root, known);
  ctx.setToolsMessage(watchingMessage(name));
  const failed = await started;
  if (!failed) return '';
  ctx.setToolsMessage(
    `页面重新载入后没能接着盯「${name}」，读取这个文件夹时出错：${toFsError(failed.error).reason}。监控已停止，确认文件夹还在、能打开之后，再点一次「开启」。`,
  );
  return `监控已停止：没能接着盯「${name}」`;
}

export const STATUS_WATCH_FAILED = '没能开始监控：读不了';

/** Why the watcher did not start, for the tools tab. */
export function watchFailedMessage(name: string, e: unknown): string {
  // The reason may hold brackets of its own: it follows a colon.
  return `没能开始盯「${name}」，读取这个文件夹时出错：${toFsError(e).reason}。确认文件夹还在、能打开之后，再点一次「开启」。`;
}
