// Test-only file access over Node's fs, with counters for reads, opens and closes.
import { promises as fsp } from 'node:fs';
import { spawnSync } from 'node:child_process';
import type { MediaFileHandle, MediaFiles } from './media';

export interface FileCounters {
  opened: number;
  closed: number;
  /** Bytes returned by handle reads and whole-file reads. */
  bytesRead: number;
  /** Largest single read request. */
  largestRead: number;
  wholeReads: number;
}

export function nodeFiles(): MediaFiles & { counters: FileCounters } {
  const counters: FileCounters = { opened: 0, closed: 0, bytesRead: 0, largestRead: 0, wholeReads: 0 };
  return {
    counters,
    async open(path: string): Promise<MediaFileHandle> {
      const fh = await fsp.open(path, 'r');
      counters.opened++;
      let pos = 0;
      return {
        async read(length: number) {
          counters.largestRead = Math.max(counters.largestRead, length);
          const buf = Buffer.alloc(length);
          const { bytesRead } = await fh.read(buf, 0, length, pos);
          pos += bytesRead;
          counters.bytesRead += bytesRead;
          return new Uint8Array(buf.buffer, buf.byteOffset, bytesRead);
        },
        async seek(offset: number, whence = 'start') {
          const base = whence === 'current' ? pos : whence === 'end' ? (await fh.stat()).size : 0;
          pos = base + offset;
          return pos;
        },
        async stat() {
          return { size: (await fh.stat()).size };
        },
        async close() {
          counters.closed++;
          await fh.close();
        },
      };
    },
    async readFile(path: string) {
      const buf = await fsp.readFile(path);
      counters.wholeReads++;
      counters.bytesRead += buf.length;
      return new Uint8Array(buf.buffer, buf.byteOffset, buf.length);
    },
    async stat(path: string) {
      const s = await fsp.stat(path);
      return { size: s.size, mtime: s.mtime, birthtime: s.birthtimeMs > 0 ? s.birthtime : null };
    },
  };
}

/** True when the command line tool runs here. */
export function hasTool(name: string, versionArg = '-version'): boolean {
  const r = spawnSync(name, [versionArg], { stdio: 'ignore' });
  return r.status === 0;
}

/** Runs a tool and throws with its output when it fails. */
export function run(name: string, args: string[]): string {
  const r = spawnSync(name, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${name} ${args.join(' ')} failed:\n${r.stderr || r.stdout}`);
  return r.stdout;
}

/** Seeded pseudo-random numbers in [0, 1). */
export function seededRandom(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
