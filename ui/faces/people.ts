// The people library: named people with a few face descriptors each, kept
// in the people store (peopleStore.ts), with its backup file.
import { openDialog as shellOpenDialog, saveDialog as shellSaveDialog, type DialogFilter } from '../shell/dialog';
import { dataUrlBytes, dataUrlOf, earlyRefusal } from '../common/pictureClaim';
import { IS_DESKTOP } from '../shell/bridge';
import { decodePictureJpeg } from '../shell/image';
import { THUMB_QUALITY, THUMB_SIDE } from './quality';
import { readTextFile as shellReadTextFile, writeTextFile as shellWriteTextFile } from '../shell/fs';
import type { FileItem } from '../batch/types';
import type { FaceCluster, Person } from './types';
import { errorText } from '../common/errors';
import { LEGACY_PEOPLE_KEY, readStoredPeople, reportPeopleSaveFailure, saveFailureReason, writeStoredPeople } from './peopleStore';

export const PEOPLE_KEY = LEGACY_PEOPLE_KEY;
/** Length of a face descriptor. */
export const DESCRIPTOR_LENGTH = 128;
/** A person keeps at most this many descriptors, newest last. */
export const PERSON_VECTOR_LIMIT = 8;
export const PEOPLE_BACKUP_NAME = '灵序坊人物库备份.json';
const JSON_FILTERS: DialogFilter[] = [{ name: 'JSON', extensions: ['json'] }];
export const MSG_IMPORT_NOT_BACKUP = '导入失败：这个文件不是人物库备份';

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

/** "p_" + epoch milliseconds + "_" + five random base-36 characters. */
export function newPersonId(now = Date.now()): string {
  let tail = '';
  for (let i = 0; i < 5; i++) tail += BASE36[Math.floor(Math.random() * 36)];
  return `p_${now}_${tail}`;
}

const lastVectors = (vectors: readonly ArrayLike<number>[]) => vectors.slice(-PERSON_VECTOR_LIMIT).map((v) => Array.from(v));

/** A person's cover, and whether the shell made it. */
interface Cover {
  cover?: string;
  coverMade?: boolean;
}

/** A person record with its fields in stored order; no `cover` key without a cover. */
function personOf(id: string, name: string, vectors: number[][], cover: Cover | undefined, updatedAt: number): Person {
  if (!cover?.cover) return { id, name, vectors, updatedAt };
  return cover.coverMade ? { id, name, vectors, cover: cover.cover, coverMade: true, updatedAt } : { id, name, vectors, cover: cover.cover, updatedAt };
}

const coverOf = (p: Person): Cover | undefined => (p.cover ? { cover: p.cover, coverMade: p.coverMade === true } : undefined);

function isPersonLike(v: unknown): v is { name: string; vectors: unknown[]; id?: unknown; cover?: unknown; coverMade?: unknown; updatedAt?: unknown } {
  if (!v || typeof v !== 'object') return false;
  const o = v as { name?: unknown; vectors?: unknown };
  return typeof o.name === 'string' && o.name !== '' && Array.isArray(o.vectors);
}

/**
 * A face descriptor: exactly 128 finite numbers. Anything else would be
 * compared over a common length (a one-number "descriptor" matches every
 * face) or turn every similarity into NaN.
 */
export const isDescriptor = (v: unknown): v is number[] =>
  Array.isArray(v) && v.length === DESCRIPTOR_LENGTH && v.every((x) => typeof x === 'number' && Number.isFinite(x));

/**
 * A cover is only ever an image carried in the text itself (an address would
 * make the page fetch it), whose bytes do not claim a picture past the decode
 * budget. That says nothing of what they are: a cover is drawn only once the
 * shell made it (`coverMade`), and any other is re-made by the shell first.
 */
export const isCover = (v: unknown): v is string => typeof v === 'string' && v.startsWith('data:image/') && !claimsTooMuch(v);

function claimsTooMuch(url: string): boolean {
  const bytes = dataUrlBytes(url);
  return !bytes || earlyRefusal(bytes) !== null;
}

/** Makes a cover again from its bytes: the shell's JPEG at the thumbnail size, or null when the shell refuses them. */
export type CoverMaker = (cover: string) => Promise<string | null>;

/** The shell's decoder, in its capped child process; no shell, no cover. */
export const shellCoverMaker: CoverMaker = async (cover) => {
  const bytes = dataUrlBytes(cover);
  if (!IS_DESKTOP || !bytes || !isCover(cover)) return null;
  try {
    return dataUrlOf((await decodePictureJpeg(bytes, THUMB_SIDE, THUMB_QUALITY)).bytes, 'image/jpeg');
  } catch {
    return null;
  }
};

let coverMaker: CoverMaker = shellCoverMaker;

/** Replaces the cover maker (tests); null restores the shell's. */
export function setCoverMaker(next: CoverMaker | null): void {
  coverMaker = next ?? shellCoverMaker;
}

/** A cover made again by the shell, marked; none when the shell refuses it. */
async function remadeCover(cover: unknown): Promise<Cover | undefined> {
  if (!isCover(cover)) return undefined;
  const made = await coverMaker(cover).catch(() => null);
  return made ? { cover: made, coverMade: true } : undefined;
}

/**
 * The library with every cover the shell has not made re-made by it (those
 * it refuses dropped, their people kept); `changed` when any was.
 */
export async function withShellCovers(people: readonly Person[]): Promise<{ people: Person[]; changed: boolean }> {
  let changed = false;
  const out: Person[] = [];
  for (const p of people) {
    if (!p.cover || p.coverMade) {
      out.push(p);
      continue;
    }
    changed = true;
    out.push(personOf(p.id, p.name, p.vectors, await remadeCover(p.cover), p.updatedAt));
  }
  return { people: out, changed };
}

/** The people of a stored list: entries with a name and a vector list, their unsound descriptors and covers dropped. */
export function peopleFromStored(value: unknown): Person[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter(isPersonLike)
    .map((e) =>
      personOf(
        typeof e.id === 'string' && e.id ? e.id : newPersonId(),
        e.name,
        lastVectors(e.vectors.filter(isDescriptor)),
        isCover(e.cover) ? { cover: e.cover, coverMade: e.coverMade === true } : undefined,
        typeof e.updatedAt === 'number' ? e.updatedAt : 0,
      ),
    );
}

/**
 * The stored library; bad or missing data reads as an empty one. Covers an
 * older version stored without the shell having made them are re-made by it
 * once (and the library saved so), never drawn as they were.
 */
export async function loadPeople(): Promise<Person[]> {
  let raw: unknown;
  let people: Person[];
  try {
    raw = await readStoredPeople();
    people = peopleFromStored(raw);
  } catch {
    return [];
  }
  const remade = await withShellCovers(people);
  if (remade.changed && Array.isArray(raw)) await writeStoredPeople(withCoversOf(raw, remade.people)).catch(() => {});
  return remade.people;
}

/** The stored list as it was, but for the covers the shell made again for its people (in order). */
function withCoversOf(raw: readonly unknown[], people: readonly Person[]): unknown[] {
  let k = 0;
  return raw.map((e) => {
    if (!isPersonLike(e)) return e;
    const p = people[k++];
    // Only the covers that were made again: anything else stays as it was stored.
    if (!p || !isCover(e.cover) || e.coverMade === true) return e;
    if (p.cover) return { ...e, cover: p.cover, coverMade: true };
    const { cover: _cover, coverMade: _made, ...rest } = e;
    return rest;
  });
}

/**
 * Writes the whole library; resolves false when it could not be written, after
 * telling the window (onPeopleSaveFailed). The window keeps working in memory.
 */
export async function savePeople(people: readonly Person[]): Promise<boolean> {
  try {
    await writeStoredPeople(people);
    return true;
  } catch (e) {
    reportPeopleSaveFailure(e);
    return false;
  }
}

/** Adds vectors to the person of that name, or a new person. */
export function rememberPerson(people: readonly Person[], name: string, vectors: readonly ArrayLike<number>[], cover?: string): Person[] {
  const now = Date.now();
  const at = people.findIndex((p) => p.name === name);
  // A face thumbnail drawn from the shell's pixels of the photo.
  const made: Cover | undefined = cover ? { cover, coverMade: true } : undefined;
  if (at < 0) return [...people, personOf(newPersonId(now), name, lastVectors(vectors), made, now)];
  const p = people[at];
  const next = personOf(p.id, p.name, lastVectors([...p.vectors, ...vectors]), p.cover ? coverOf(p) : made, now);
  return people.map((q, i) => (i === at ? next : q));
}

/** Replaces the person's vectors; an unknown name with vectors becomes a new person. */
export function setPersonVectors(people: readonly Person[], name: string, vectors: readonly ArrayLike<number>[]): Person[] {
  const v = lastVectors(vectors);
  const now = Date.now();
  const at = people.findIndex((p) => p.name === name);
  if (at >= 0) return people.map((q, i) => (i === at ? personOf(q.id, q.name, v, coverOf(q), now) : q));
  if (!v.length) return [...people];
  return [...people, personOf(newPersonId(now), name, v, undefined, now)];
}

/** The backup file's text: the list with its stored fields, indented by two. */
export function peopleBackupText(people: readonly Person[]): string {
  return JSON.stringify(
    // Without the mark: whoever reads the backup has its covers re-made.
    people.map((p) => personOf(p.id, p.name, p.vectors, p.cover ? { cover: p.cover } : undefined, p.updatedAt)),
    null,
    2,
  );
}

/**
 * A parsed backup whose covers the shell has made again at the thumbnail
 * size, before anything stores or draws them: a cover it refuses is dropped
 * (its person stays), and no mark the file itself carries is believed.
 */
export async function backupWithShellCovers(value: unknown): Promise<unknown> {
  if (!Array.isArray(value)) return value;
  const out: unknown[] = [];
  for (const e of value) {
    if (!isPersonLike(e)) {
      out.push(e);
      continue;
    }
    const { cover: _cover, coverMade: _made, ...rest } = e;
    const remade = e.cover === undefined ? undefined : await remadeCover(e.cover);
    out.push(remade ? { ...rest, ...remade } : rest);
  }
  return out;
}

export interface ImportOutcome {
  people: Person[];
  added: number;
  merged: number;
}

/**
 * Merges a parsed backup into the library; null when the value is not a list.
 * Entries without a name or a vector list are skipped.
 */
export function mergeBackup(people: readonly Person[], value: unknown): ImportOutcome | null {
  if (!Array.isArray(value)) return null;
  const entries = value.filter(isPersonLike);
  const now = Date.now();
  const out = [...people];
  let added = 0;
  let merged = 0;
  for (const e of entries) {
    const vectors = e.vectors.filter(isDescriptor);
    const cover: Cover | undefined = isCover(e.cover) ? { cover: e.cover, coverMade: e.coverMade === true } : undefined;
    const at = out.findIndex((p) => p.name === e.name);
    if (at >= 0) {
      const p = out[at];
      out[at] = personOf(p.id, p.name, lastVectors([...p.vectors, ...vectors]), p.cover ? coverOf(p) : cover, now);
      merged++;
    } else {
      // An id already in use (a backup of a person renamed since) would make
      // two people answer to one id; such an entry gets a fresh one.
      const idTaken = typeof e.id === 'string' && out.some((p) => p.id === e.id);
      const id = typeof e.id === 'string' && e.id && !idTaken ? e.id : newPersonId(now);
      out.push(personOf(id, e.name, lastVectors(vectors), cover, now));
      added++;
    }
  }
  return { people: out, added, merged };
}

/** What the library operations read and write in the window. */
export interface PeopleContext {
  /** The window's library; read from storage when not given. */
  people?: readonly Person[];
  setPeopleLibrary(people: Person[]): void;
  setFaceClusters(update: (clusters: FaceCluster[]) => FaceCluster[]): void;
  setItems(update: (items: FileItem[]) => FileItem[]): void;
  setStatusText(text: string): void;
  /** The ticked people, in the order they were ticked. */
  selectedPeopleIds?: Iterable<string>;
  setSelectedPeopleIds?(ids: Set<string>): void;
  saveDialog?: typeof shellSaveDialog;
  openDialog?: typeof shellOpenDialog;
  readTextFile?: (path: string) => Promise<string>;
  writeTextFile?: (path: string, text: string) => Promise<void>;
}

/**
 * Runs `op` on a copy of the window's library, at once when the window holds
 * one, else once the stored library has been read.
 */
function withLibrary(ctx: PeopleContext, op: (people: Person[]) => void): void | Promise<void> {
  if (ctx.people) return op([...ctx.people]);
  return loadPeople().then(op);
}

/** Shows the new library and saves it; a failed save is told by the store's listener. */
function commit(ctx: PeopleContext, people: Person[]): void {
  void savePeople(people);
  ctx.setPeopleLibrary(people);
}

/** Carries names over to the batch's clusters and files. */
function renameInBatch(ctx: PeopleContext, from: ReadonlySet<string>, to: string): void {
  ctx.setFaceClusters((clusters) => clusters.map((c) => (c.name && from.has(c.name) ? { ...c, name: to } : c)));
  ctx.setItems((items) => items.map((it) => (it.person && from.has(it.person) ? { ...it, person: to } : it)));
}

export function renamePerson(ctx: PeopleContext, id: string, typed: string): void | Promise<void> {
  return withLibrary(ctx, (people) => {
    const name = (typed ?? '').trim();
    const at = people.findIndex((p) => p.id === id);
    if (at < 0 || !name || people[at].name === name) return;
    const old = people[at].name;
    people[at] = { ...people[at], name };
    commit(ctx, people);
    renameInBatch(ctx, new Set([old]), name);
  });
}

/** The ticked ids that `keep` accepts, in ticking order. */
function tickedWithout(ctx: PeopleContext, keep: (id: string) => boolean): Set<string> {
  return new Set([...(ctx.selectedPeopleIds ?? [])].filter(keep));
}

/** Removes a person (and its tick); the batch keeps the name where it was given. */
export function deletePerson(ctx: PeopleContext, id: string): void | Promise<void> {
  return withLibrary(ctx, (people) => {
    if (!people.some((p) => p.id === id)) return;
    commit(
      ctx,
      people.filter((p) => p.id !== id),
    );
    // A tick left on someone gone would keep counting in "合并选中（k）".
    if ([...(ctx.selectedPeopleIds ?? [])].includes(id)) ctx.setSelectedPeopleIds?.(tickedWithout(ctx, (t) => t !== id));
  });
}

/**
 * Merges the ticked people into the first one ticked. Ticks of people no
 * longer in the library count for nothing: they are dropped, and with fewer
 * than two people left ticked nothing is merged.
 */
export function mergePeople(ctx: PeopleContext): void | Promise<void> {
  return withLibrary(ctx, (people) => {
    const ticked = [...(ctx.selectedPeopleIds ?? [])];
    const present = new Set(people.map((p) => p.id));
    const ids = ticked.filter((id) => present.has(id));
    if (ids.length < ticked.length) ctx.setSelectedPeopleIds?.(new Set(ids));
    if (ids.length < 2) return;
    const keeper = people.find((p) => p.id === ids[0])!;
    const rest = new Set(ids.slice(1));
    const others = people.filter((p) => p.id !== keeper.id && rest.has(p.id));
    if (!others.length) return;
    const merged = personOf(
      keeper.id,
      keeper.name,
      lastVectors([...keeper.vectors, ...others.flatMap((p) => p.vectors)]),
      keeper.cover ? coverOf(keeper) : coverOf(others[0]),
      Date.now(),
    );
    const gone = new Set(others.map((p) => p.id));
    commit(
      ctx,
      people.filter((p) => !gone.has(p.id)).map((p) => (p.id === keeper.id ? merged : p)),
    );
    ctx.setSelectedPeopleIds?.(new Set());
    renameInBatch(ctx, new Set(others.map((p) => p.name)), keeper.name);
    ctx.setStatusText(`已把 ${others.map((p) => `「${p.name}」`).join('、')} 并入「${keeper.name}」`);
  });
}

/** Empties the library (and the ticks); the batch keeps its names. */
export function clearPeople(ctx: PeopleContext): void {
  commit(ctx, []);
  ctx.setSelectedPeopleIds?.(new Set());
}

export async function exportPeople(ctx: PeopleContext): Promise<void> {
  const people = ctx.people ? [...ctx.people] : await loadPeople();
  if (!people.length) return;
  try {
    const path = await (ctx.saveDialog ?? shellSaveDialog)({ defaultPath: PEOPLE_BACKUP_NAME, filters: JSON_FILTERS });
    if (!path) return;
    await (ctx.writeTextFile ?? shellWriteTextFile)(path, peopleBackupText(people));
    ctx.setStatusText(`人物库已导出（${people.length} 人）`);
  } catch (e) {
    ctx.setStatusText(`导出失败：${errorText(e)}`);
  }
}

export async function importPeople(ctx: PeopleContext): Promise<void> {
  try {
    const picked = await (ctx.openDialog ?? shellOpenDialog)({ multiple: false, filters: JSON_FILTERS });
    if (!picked || picked.length !== 1 || typeof picked[0] !== 'string') return;
    const text = await (ctx.readTextFile ?? shellReadTextFile)(picked[0]);
    const value = await backupWithShellCovers(JSON.parse(text));
    // A window that shows no one may not have read the store yet: merging
    // into an empty list would then write the stored people over.
    const base = ctx.people?.length ? [...ctx.people] : await loadPeople();
    const outcome = mergeBackup(base, value);
    if (!outcome) {
      ctx.setStatusText(MSG_IMPORT_NOT_BACKUP);
      return;
    }
    try {
      await writeStoredPeople(outcome.people);
    } catch (e) {
      ctx.setStatusText(`导入失败：人物库没能保存到本机（${saveFailureReason(e)}）`);
      return;
    }
    ctx.setPeopleLibrary(outcome.people);
    ctx.setStatusText(`导入完成：新增 ${outcome.added} 人${outcome.merged > 0 ? `，同名合并 ${outcome.merged} 人` : ''}`);
  } catch (e) {
    ctx.setStatusText(`导入失败：${errorText(e)}`);
  }
}
