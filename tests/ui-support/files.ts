// Temporary folders and files, file access over Node's fs with counters for
// reads, opens and closes, and the command line tools fixtures are made with.
import { existsSync, mkdirSync, mkdtempSync, promises as fsp, renameSync, rmSync, writeFileSync } from 'node:fs';
import { execFile, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll } from 'vitest';
import type { MediaFileHandle, MediaFiles } from '../../ui/extract/media';

const made: string[] = [];
afterAll(() => {
  for (const dir of made.splice(0)) rmSync(dir, { recursive: true, force: true });
});

/** A fresh folder under the system's temporary folder, removed after the file's tests. */
export function tempDir(prefix: string): string {
  const dir = mkdtempSync(join(tmpdir(), `sorvio-${prefix}-`));
  made.push(dir);
  return dir;
}

/** Creates files (relative paths) with their own path as content. */
export function makeFiles(root: string, names: readonly string[]): void {
  for (const n of names) {
    const p = join(root, n);
    mkdirSync(dirname(p), { recursive: true });
    writeFileSync(p, n);
  }
}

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

/**
 * True when the command line tool runs here. Under CI (the CI variable set)
 * a missing tool is an error, so its tests fail instead of being skipped.
 */
export function hasTool(name: string, versionArg = '-version'): boolean {
  const r = spawnSync(name, [versionArg], { stdio: 'ignore' });
  if (r.status === 0) return true;
  if (process.env.CI) throw new Error(`${name} is missing: CI runs every test that needs it`);
  return false;
}

/** Runs a tool and throws with its output when it fails. */
export function run(name: string, args: string[]): string {
  const r = spawnSync(name, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${name} ${args.join(' ')} failed:\n${r.stderr || r.stdout}`);
  return r.stdout;
}

/**
 * Runs a tool without blocking the test worker: a long synchronous run starves Vitest's own
 * messages on a busy machine. Rejects with the tool's output when it fails.
 */
export function runTool(name: string, args: string[]): Promise<string> {
  return new Promise((resolve, reject) => {
    execFile(name, args, { encoding: 'utf8', maxBuffer: 64 << 20 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${name} ${args.join(' ')} failed:\n${stderr || stdout || err.message}`));
      else resolve(stdout);
    });
  });
}

const buildDir = process.env.SORVIO_BUILD_DIR || fileURLToPath(new URL('../../build', import.meta.url));

/**
 * A folder of files made by real tools, made once and then kept in the build folder under a name
 * taken from the recipe's own text, so a changed recipe makes a new folder and an unchanged one is
 * reused by every later run. The recipe gets an empty folder and must use nothing from outside
 * itself but its argument. Made aside and renamed into place whole, so a run side by side never
 * sees half of it. Tests only read the folder.
 */
export async function toolFixture(name: string, make: (dir: string) => Promise<void>): Promise<string> {
  const key = createHash('sha256').update(make.toString()).digest('hex').slice(0, 16);
  const root = join(buildDir, 'test-data');
  const dir = join(root, `${name}-${key}`);
  if (existsSync(dir)) return dir;
  mkdirSync(root, { recursive: true });
  const work = mkdtempSync(join(root, `.${name}-`));
  try {
    await make(work);
    try {
      renameSync(work, dir);
    } catch (e) {
      // Another run put the same recipe's folder in place first.
      if (!existsSync(dir)) throw e;
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  return dir;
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
