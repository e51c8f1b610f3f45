// File-system service of the shell. Paths are absolute native paths.
// Bulk bytes travel over the shell's binary path (a URL the page fetches),
// never as JSON.
import { invokeService } from './bridge';

const FS = 'fs';
/** Where the shell serves its binary routes (relative when the bridge names no address). */
function binaryBase(): string {
  const base = typeof window === 'undefined' ? undefined : window.__SORVIO_BRIDGE__?.binaryBase;
  return `${base ?? ''}/__sorvio/fs/`;
}

/**
 * The web extension's direct reader, when the shell loaded it: reads a span
 * the shell granted (plugin:fs|read_grant, checked like read_file / read)
 * into an ArrayBuffer once; throws the error text as a plain string.
 */
interface FastReader {
  read(grantId: string): ArrayBuffer;
}

function fastReader(): FastReader | undefined {
  if (typeof window === 'undefined') return undefined;
  return (window as unknown as { __SORVIO_FAST__?: FastReader }).__SORVIO_FAST__;
}

/** The granted span's bytes, or null when the shell says to use the binary path. */
async function readGranted(fast: FastReader, args: Record<string, unknown>): Promise<Uint8Array | null> {
  const grant = await invokeService<string | null>(FS, 'read_grant', args);
  if (grant === null) return null;
  return new Uint8Array(fast.read(grant));
}

export interface DirEntry {
  name: string;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
}

/**
 * What tells one file from another over time: device and inode, size and
 * modification time (nanoseconds). Whole numbers as decimal texts, since
 * 64-bit values do not fit the page's numbers.
 */
export interface FileId {
  dev: string;
  ino: string;
  size: number;
  mtime: string;
}

export function sameFileId(a: FileId | undefined, b: FileId | undefined): boolean {
  return !!a && !!b && a.dev === b.dev && a.ino === b.ino && a.size === b.size && a.mtime === b.mtime;
}

export interface FileInfo {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  /** Modification time, or null when the system does not report it. */
  mtime: Date | null;
  /** Birth (creation) time, or null when the system does not report it. */
  birthtime: Date | null;
  id?: FileId;
}

interface RawFileInfo {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  mtime: number | null;
  birthtime: number | null;
  id?: FileId;
}

function toInfo(raw: RawFileInfo): FileInfo {
  return {
    isFile: raw.isFile,
    isDirectory: raw.isDirectory,
    isSymlink: raw.isSymlink,
    size: raw.size,
    mtime: raw.mtime == null ? null : new Date(raw.mtime),
    birthtime: raw.birthtime == null ? null : new Date(raw.birthtime),
    ...(raw.id ? { id: raw.id } : {}),
  };
}

/** URL under which the shell streams a file's bytes (Range requests allowed). */
export function fileUrl(path: string): string {
  return `${binaryBase()}read_file?path=${encodeURIComponent(path)}`;
}

async function fetchBinary(url: string, init?: RequestInit): Promise<Response> {
  const res = await fetch(url, init);
  if (!res.ok) throw await res.text();
  return res;
}

export async function readFile(path: string): Promise<Uint8Array> {
  const fast = fastReader();
  if (fast) {
    const bytes = await readGranted(fast, { path });
    if (bytes) return bytes;
  }
  const res = await fetchBinary(fileUrl(path));
  return new Uint8Array(await res.arrayBuffer());
}

/** Reads `length` bytes from `offset` (fewer at the end of the file) with one Range request. */
export async function readFileRange(path: string, offset: number, length: number): Promise<Uint8Array> {
  if (length <= 0) return new Uint8Array(0);
  const res = await fetchBinary(fileUrl(path), { headers: { Range: `bytes=${offset}-${offset + length - 1}` } });
  return new Uint8Array(await res.arrayBuffer());
}

export function readTextFile(path: string): Promise<string> {
  return invokeService<string>(FS, 'read_text_file', { path });
}

/** Reads a text file line by line (the application's own folders only). */
export async function* readTextFileLines(path: string): AsyncGenerator<string> {
  const rid = await invokeService<number>(FS, 'read_text_file_lines', { path });
  try {
    for (;;) {
      const next = await invokeService<{ line: string | null }>(FS, 'read_text_file_lines_next', { rid });
      if (next.line === null) return;
      yield next.line;
    }
  } finally {
    await invokeService('resources', 'close', { rid }).catch(() => {});
  }
}

export interface WriteFileOptions {
  append?: boolean;
}

export async function writeFile(path: string, data: Uint8Array, options: WriteFileOptions = {}): Promise<void> {
  const qs = `path=${encodeURIComponent(path)}${options.append ? '&append=1' : ''}`;
  await fetchBinary(`${binaryBase()}write_file?${qs}`, { method: 'POST', body: data as unknown as BodyInit });
}

export async function writeTextFile(path: string, text: string, options: WriteFileOptions = {}): Promise<void> {
  await invokeService(FS, 'write_text_file', { path, data: text, append: !!options.append });
}

export async function readDir(path: string): Promise<DirEntry[]> {
  return invokeService<DirEntry[]>(FS, 'read_dir', { path });
}

export async function mkdir(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  await invokeService(FS, 'mkdir', { path, recursive: !!options.recursive });
}

export function exists(path: string): Promise<boolean> {
  return invokeService<boolean>(FS, 'exists', { path });
}

export async function stat(path: string): Promise<FileInfo> {
  return toInfo(await invokeService<RawFileInfo>(FS, 'stat', { path }));
}

/**
 * Plain Chinese for the causes a move or removal meets. Messages put the
 * reason in brackets, so a reason holds none of its own.
 */
export const REASONS: Readonly<Record<string, string>> = {
  EACCES: '没有权限，文件夹可能只读或文件被锁定',
  EPERM: '系统不允许，文件可能被锁定或设为不可更改',
  EROFS: '所在的磁盘是只读的',
  ENAMETOOLONG: '名字太长，超出了系统允许的长度',
  ENOSPC: '磁盘空间不足',
  EDQUOT: '超出了磁盘配额',
  ENOENT: '找不到这个文件，可能已被移走或删除',
  EEXIST: '目标位置已有同名文件',
  EXDEV: '目标在另一个磁盘上',
  EBUSY: '文件正被占用',
  ETXTBSY: '文件正被占用',
  EISDIR: '这是一个文件夹',
  ENOTDIR: '路径中有一段不是文件夹',
  EIO: '读写磁盘时出错',
  ELOOP: '这是一个符号链接',
  ECHANGED: '文件在这期间被改动或换掉了',
};

/**
 * A failed fs call: `message` is "{what}：{reason}" with the reason in plain
 * Chinese where the cause is known; `code` the system's error name.
 */
export class FsError extends Error {
  constructor(
    readonly what: string,
    readonly reason: string,
    readonly code: string | null,
  ) {
    super(`${what}：${reason}`);
  }
}

/** The shell's error text ("{what}：{system text} [{CODE}]") as an FsError. */
export function toFsError(e: unknown): FsError {
  if (e instanceof FsError) return e;
  const text = e instanceof Error ? e.message : String(e);
  const m = /^([^：]*)：([\s\S]*?)(?: \[(E[A-Z0-9]+)\])?$/.exec(text);
  if (!m) return new FsError('', text, null);
  const code = m[3] ?? null;
  return new FsError(m[1], (code && REASONS[code]) || m[2], code);
}

/** The error name of a failed fs call ("EXDEV"), or null. */
export function fsErrorCode(e: unknown): string | null {
  return e instanceof FsError ? e.code : toFsError(e).code;
}

async function fsCall<T>(command: string, args: Record<string, unknown>): Promise<T> {
  try {
    return await invokeService<T>(FS, command, args);
  } catch (e) {
    throw toFsError(e);
  }
}

export interface RenameOptions {
  /** Move only this file: fails with ECHANGED when `from` is another. */
  expect?: FileId;
  /** A file the crash record {from, to, id} is appended to before the move; failing that, nothing moves. */
  journal?: string;
}

/** Renames without ever replacing an existing file at `to`; resolves with the moved file's identity. */
export async function rename(from: string, to: string, options: RenameOptions = {}): Promise<FileId> {
  return fsCall<FileId>('rename', { from, to, ...options });
}

/**
 * Copies without ever replacing an existing file at `to`; the copy has no
 * name until it is whole. Fails with ECHANGED when the source changed while
 * it was read. Resolves with both files' identities.
 */
export async function copyFile(from: string, to: string): Promise<{ source: FileId; copy: FileId }> {
  return fsCall('copy_file', { from, to });
}

/** Removes; with `expect`, a file only when it is that file (ECHANGED otherwise). */
export async function remove(path: string, options: { recursive?: boolean; expect?: FileId } = {}): Promise<void> {
  await fsCall('remove', { path, recursive: !!options.recursive, ...(options.expect ? { expect: options.expect } : {}) });
}

/** Removes a folder only when it is an empty folder: a file, a link or a folder with anything in it stays. */
export async function removeEmptyFolder(path: string): Promise<void> {
  await fsCall('remove', { path, empty_folder: true });
}

export type SeekMode = 'start' | 'current' | 'end';

export interface OpenOptions {
  read?: boolean;
  write?: boolean;
  append?: boolean;
  truncate?: boolean;
  create?: boolean;
  createNew?: boolean;
}

/** A file opened through the shell; always close it. */
export class FileHandle {
  constructor(readonly rid: number) {}

  /** Reads up to `length` bytes at the current position; empty at the end. */
  async read(length: number): Promise<Uint8Array> {
    const fast = fastReader();
    // A length the binary path would refuse keeps its error text there.
    if (fast && Number.isSafeInteger(length) && length >= 0) {
      const bytes = await readGranted(fast, { rid: this.rid, length });
      if (bytes) return bytes;
    }
    const res = await fetchBinary(`${binaryBase()}read?rid=${this.rid}&len=${length}`);
    return new Uint8Array(await res.arrayBuffer());
  }

  async seek(offset: number, whence: SeekMode = 'start'): Promise<number> {
    return invokeService<number>(FS, 'seek', { rid: this.rid, offset, whence });
  }

  async stat(): Promise<FileInfo> {
    return toInfo(await invokeService<RawFileInfo>(FS, 'fstat', { rid: this.rid }));
  }

  async write(data: Uint8Array): Promise<number> {
    const res = await fetchBinary(`${binaryBase()}write?rid=${this.rid}`, { method: 'POST', body: data as unknown as BodyInit });
    return Number(await res.text());
  }

  async close(): Promise<void> {
    await invokeService('resources', 'close', { rid: this.rid });
  }
}

export async function open(path: string, options: OpenOptions = { read: true }): Promise<FileHandle> {
  const rid = await invokeService<number>(FS, 'open', { path, options });
  return new FileHandle(rid);
}
