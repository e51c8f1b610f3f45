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

export interface FileInfo {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  /** Modification time, or null when the system does not report it. */
  mtime: Date | null;
  /** Birth (creation) time, or null when the system does not report it. */
  birthtime: Date | null;
}

interface RawFileInfo {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  mtime: number | null;
  birthtime: number | null;
}

function toInfo(raw: RawFileInfo): FileInfo {
  return {
    isFile: raw.isFile,
    isDirectory: raw.isDirectory,
    isSymlink: raw.isSymlink,
    size: raw.size,
    mtime: raw.mtime == null ? null : new Date(raw.mtime),
    birthtime: raw.birthtime == null ? null : new Date(raw.birthtime),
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

/** Renames without ever replacing an existing file at `to`. */
export async function rename(from: string, to: string): Promise<void> {
  await invokeService(FS, 'rename', { from, to });
}

/** Copies without ever replacing an existing file at `to`. */
export async function copyFile(from: string, to: string): Promise<void> {
  await invokeService(FS, 'copy_file', { from, to });
}

export async function remove(path: string, options: { recursive?: boolean } = {}): Promise<void> {
  await invokeService(FS, 'remove', { path, recursive: !!options.recursive });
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
