// The people library: named people with a few face descriptors each, kept
// in the people store (peopleStore.ts), with its backup file.
import { openDialog as shellOpenDialog, saveDialog as shellSaveDialog, type DialogFilter } from '../shell/dialog';
import { admitDataUrl } from '../common/pictureClaim';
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

/** A person record with its fields in stored order; no `cover` key without a cover. */
function personOf(id: string, name: string, vectors: number[][], cover: string | undefined, updatedAt: number): Person {
  return cover ? { id, name, vectors, cover, updatedAt } : { id, name, vectors, updatedAt };
}

function isPersonLike(v: unknown): v is { name: string; vectors: unknown[]; id?: unknown; cover?: unknown; updatedAt?: unknown } {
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
 * make the page fetch it), whose bytes are a picture within the decode budget:
 * a backup's cover may claim any size, and the window would draw it.
 */
export const isCover = (v: unknown): v is string => typeof v === 'string' && v.startsWith('data:image/') && admittedCover(v);

function admittedCover(url: string): boolean {
  try {
    admitDataUrl(url);
    return true;
  } catch {
    return false;
  }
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
        isCover(e.cover) ? e.cover : undefined,
        typeof e.updatedAt === 'number' ? e.updatedAt : 0,
      ),
    );
}

/** The stored library; bad or missing data reads as an empty one. */
export async function loadPeople(): Promise<Person[]> {
  try {
    return peopleFromStored(await readStoredPeople());
  } catch {
    return [];
  }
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
  if (at < 0) return [...people, personOf(newPersonId(now), name, lastVectors(vectors), cover, now)];
  const p = people[at];
  const next = personOf(p.id, p.name, lastVectors([...p.vectors, ...vectors]), p.cover || cover, now);
  return people.map((q, i) => (i === at ? next : q));
}

/** Replaces the person's vectors; an unknown name with vectors becomes a new person. */
export function setPersonVectors(people: readonly Person[], name: string, vectors: readonly ArrayLike<number>[]): Person[] {
  const v = lastVectors(vectors);
  const now = Date.now();
  const at = people.findIndex((p) => p.name === name);
  if (at >= 0) return people.map((q, i) => (i === at ? personOf(q.id, q.name, v, q.cover, now) : q));
  if (!v.length) return [...people];
  return [...people, personOf(newPersonId(now), name, v, undefined, now)];
}

/** The backup file's text: the list with its stored fields, indented by two. */
export function peopleBackupText(people: readonly Person[]): string {
  return JSON.stringify(
    people.map((p) => personOf(p.id, p.name, p.vectors, p.cover, p.updatedAt)),
    null,
    2,
  );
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
    const cover = isCover(e.cover) ? e.cover : undefined;
    const at = out.findIndex((p) => p.name === e.name);
    if (at >= 0) {
      const p = out[at];
      out[at] = personOf(p.id, p.name, lastVectors([...p.vectors, ...vectors]), p.cover || cover, now);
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
      keeper.cover || others[0].cover,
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
    const value: unknown = JSON.parse(text);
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
