// The people library: named people with a few face descriptors each, kept
// in web storage under sv_people_v1, with its backup file.
import { openDialog as shellOpenDialog, saveDialog as shellSaveDialog, type DialogFilter } from '../shell/dialog';
import { readTextFile as shellReadTextFile, writeTextFile as shellWriteTextFile } from '../shell/fs';
import type { FileItem } from '../batch/types';
import type { FaceCluster, Person } from './types';
import { errorText } from '../common/errors';
import { webStorage } from '../app/persist';

export const PEOPLE_KEY = 'sv_people_v1';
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

function isPersonLike(v: unknown): v is { name: string; vectors: unknown[]; id?: unknown; cover?: unknown } {
  if (!v || typeof v !== 'object') return false;
  const o = v as { name?: unknown; vectors?: unknown };
  return typeof o.name === 'string' && o.name !== '' && Array.isArray(o.vectors);
}

/** The stored library; bad or missing data reads as an empty one. */
export function loadPeople(): Person[] {
  try {
    const text = webStorage()?.getItem(PEOPLE_KEY);
    if (!text) return [];
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value)) return [];
    return value.filter(isPersonLike) as Person[];
  } catch {
    return [];
  }
}

/** Writes the whole library; a failed write is ignored. */
export function savePeople(people: readonly Person[]): void {
  try {
    webStorage()?.setItem(PEOPLE_KEY, JSON.stringify(people));
  } catch {
    // keeps working in memory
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

const isDescriptor = (v: unknown): v is number[] => Array.isArray(v) && v.length > 0 && v.every((x) => typeof x === 'number' && Number.isFinite(x));

export interface ImportOutcome {
  people: Person[];
  added: number;
  merged: number;
}

/**
 * Merges a parsed backup into the library; null when the value is not a
 * backup (not a list, or a non-empty list without a single person in it).
 */
export function mergeBackup(people: readonly Person[], value: unknown): ImportOutcome | null {
  if (!Array.isArray(value)) return null;
  const entries = value.filter(isPersonLike);
  if (value.length > 0 && entries.length === 0) return null;
  const now = Date.now();
  const out = [...people];
  let added = 0;
  let merged = 0;
  for (const e of entries) {
    // A vector that is not a list of numbers would make every comparison NaN.
    const vectors = e.vectors.filter(isDescriptor);
    const cover = typeof e.cover === 'string' && e.cover ? e.cover : undefined;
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

const current = (ctx: PeopleContext): Person[] => [...(ctx.people ?? loadPeople())];

function commit(ctx: PeopleContext, people: Person[]): void {
  savePeople(people);
  ctx.setPeopleLibrary(people);
}

/** Carries names over to the batch's clusters and files. */
function renameInBatch(ctx: PeopleContext, from: ReadonlySet<string>, to: string): void {
  ctx.setFaceClusters((clusters) => clusters.map((c) => (c.name && from.has(c.name) ? { ...c, name: to } : c)));
  ctx.setItems((items) => items.map((it) => (it.person && from.has(it.person) ? { ...it, person: to } : it)));
}


export function renamePerson(ctx: PeopleContext, id: string, typed: string): void {
  const name = (typed ?? '').trim();
  const people = current(ctx);
  const at = people.findIndex((p) => p.id === id);
  if (at < 0 || !name || people[at].name === name) return;
  const old = people[at].name;
  people[at] = { ...people[at], name };
  commit(ctx, people);
  renameInBatch(ctx, new Set([old]), name);
}

/** Removes a person; the batch keeps the name where it was given. */
export function deletePerson(ctx: PeopleContext, id: string): void {
  const people = current(ctx);
  if (!people.some((p) => p.id === id)) return;
  commit(
    ctx,
    people.filter((p) => p.id !== id),
  );
}

/** Merges the ticked people into the first one ticked. */
export function mergePeople(ctx: PeopleContext): void {
  const ids = [...(ctx.selectedPeopleIds ?? [])];
  if (ids.length < 2) return;
  const people = current(ctx);
  const keeper = people.find((p) => p.id === ids[0]);
  if (!keeper) return;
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
}

/** Empties the library; the batch keeps its names. */
export function clearPeople(ctx: PeopleContext): void {
  commit(ctx, []);
}

export async function exportPeople(ctx: PeopleContext): Promise<void> {
  const people = current(ctx);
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
    const outcome = mergeBackup(current(ctx), JSON.parse(text));
    if (!outcome) {
      ctx.setStatusText(MSG_IMPORT_NOT_BACKUP);
      return;
    }
    commit(ctx, outcome.people);
    ctx.setStatusText(`导入完成：新增 ${outcome.added} 人${outcome.merged > 0 ? `，同名合并 ${outcome.merged} 人` : ''}`);
  } catch (e) {
    ctx.setStatusText(`导入失败：${errorText(e)}`);
  }
}
