// Access to the user's files for the binary readers: the shell's file service
// in the window, Node's fs in tests.
import * as fs from '../shell/fs';
import type { SeekMode } from '../shell/fs';

/** The part of an open file the readers use (the shell's `FileHandle` fits). */
export interface MediaFileHandle {
  read(length: number): Promise<Uint8Array>;
  seek(offset: number, whence?: SeekMode): Promise<number>;
  stat(): Promise<{ size: number }>;
  close(): Promise<void>;
}

export interface MediaFileStat {
  size: number;
  mtime: Date | null;
  birthtime: Date | null;
}

/** File access of the readers; the shell by default, Node's fs in tests. */
export interface MediaFiles {
  open(path: string): Promise<MediaFileHandle>;
  readFile(path: string): Promise<Uint8Array>;
  stat(path: string): Promise<MediaFileStat>;
}

export const shellFiles: MediaFiles = {
  open: (path) => fs.open(path, { read: true }),
  readFile: (path) => fs.readFile(path),
  stat: (path) => fs.stat(path),
};

/**
 * Reads `length` bytes from `offset`: seeks once, then reads until the slice
 * is full or a read returns nothing (a short file gives a shorter slice).
 */
export async function readSlice(handle: MediaFileHandle, offset: number, length: number): Promise<Uint8Array> {
  const out = new Uint8Array(Math.max(0, length));
  if (out.length === 0) return out;
  await handle.seek(offset, 'start');
  let filled = 0;
  while (filled < out.length) {
    const chunk = await handle.read(out.length - filled);
    if (!chunk || chunk.length === 0) break;
    const n = Math.min(chunk.length, out.length - filled);
    out.set(n === chunk.length ? chunk : chunk.subarray(0, n), filled);
    filled += n;
  }
  return filled < out.length ? out.subarray(0, filled) : out;
}

