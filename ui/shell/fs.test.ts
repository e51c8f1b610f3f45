import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, linkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { installNodeBridge, type InstalledNodeBridge } from './testing/nodeBridge';

let bridge: InstalledNodeBridge;
let dir: string;
let fsApi: typeof import('./fs');
let pathApi: typeof import('./path');
let shell: typeof import('./bridge');

beforeAll(async () => {
  bridge = installNodeBridge();
  fsApi = await import('./fs');
  pathApi = await import('./path');
  shell = await import('./bridge');
  dir = mkdtempSync(join(tmpdir(), 'sorvio-fs-'));
});
afterAll(() => {
  bridge.uninstall();
  rmSync(dir, { recursive: true, force: true });
});

describe('node bridge', () => {
  it('counts as the desktop shell once installed', () => {
    expect(shell.IS_DESKTOP).toBe(true);
  });

  it('renames without replacing, including case-only renames onto another file', async () => {
    const cases = [
      { from: 'a.jpg', to: 'b.jpg', existing: 'b.jpg', ok: false },
      { from: 'c.jpg', to: 'C.JPG', existing: null, ok: true },
      { from: 'd.jpg', to: 'D.JPG', existing: 'D.JPG', ok: false },
      { from: 'e.jpg', to: 'e.jpg', existing: null, ok: true },
    ];
    for (const c of cases) {
      writeFileSync(join(dir, c.from), `from ${c.from}`);
      if (c.existing && c.existing !== c.from) writeFileSync(join(dir, c.existing), 'keep me');
      const run = fsApi.rename(join(dir, c.from), join(dir, c.to));
      if (c.ok) {
        await run;
        expect(readFileSync(join(dir, c.to), 'utf8')).toBe(`from ${c.from}`);
      } else {
        await expect(run).rejects.toMatchObject({ code: 'EEXIST', message: '重命名失败：目标位置已有同名文件' });
        expect(readFileSync(join(dir, c.existing!), 'utf8')).toBe('keep me');
        expect(readFileSync(join(dir, c.from), 'utf8')).toBe(`from ${c.from}`);
      }
    }
  });

  it('refuses a rename onto a second hard link of the same file and keeps both names', async () => {
    writeFileSync(join(dir, 'h.jpg'), 'linked');
    linkSync(join(dir, 'h.jpg'), join(dir, 'H.JPG'));
    await expect(fsApi.rename(join(dir, 'h.jpg'), join(dir, 'H.JPG'))).rejects.toMatchObject({ code: 'EEXIST' });
    expect(readFileSync(join(dir, 'h.jpg'), 'utf8')).toBe('linked');
  });

  it('copies without replacing and leaves no temporary file behind', async () => {
    const sub = mkdtempSync(join(dir, 'copy-'));
    writeFileSync(join(sub, 'src.bin'), 'source');
    writeFileSync(join(sub, 'taken.bin'), 'taken');
    await fsApi.copyFile(join(sub, 'src.bin'), join(sub, 'new.bin'));
    await expect(fsApi.copyFile(join(sub, 'src.bin'), join(sub, 'taken.bin'))).rejects.toMatchObject({ code: 'EEXIST', message: '复制文件失败：目标位置已有同名文件' });
    expect(readFileSync(join(sub, 'taken.bin'), 'utf8')).toBe('taken');
    expect(readdirSync(sub).sort()).toEqual(['new.bin', 'src.bin', 'taken.bin']);
  });

  it('reads and writes bytes over the binary path, with ranges', async () => {
    const p = join(dir, 'bytes.bin');
    const data = new Uint8Array(1000).map((_, i) => i % 251);
    await fsApi.writeFile(p, data);
    expect(await fsApi.readFile(p)).toEqual(data);
    expect(await fsApi.readFileRange(p, 990, 50)).toEqual(data.subarray(990));
    await expect(fsApi.readFileRange(p, 5000, 10)).rejects.toBeDefined();
    const h = await fsApi.open(p);
    expect((await h.stat()).size).toBe(1000);
    expect(await h.seek(-10, 'end')).toBe(990);
    expect(await h.read(100)).toEqual(data.subarray(990));
    expect(await h.read(100)).toEqual(new Uint8Array(0));
    await h.close();
    expect(bridge.openResources()).toBe(0);
  });

  it('reads text line by line and closes the reader', async () => {
    const p = join(dir, 'lines.txt');
    await fsApi.writeTextFile(p, 'one\r\ntwo\nthree\n');
    const lines: string[] = [];
    for await (const l of fsApi.readTextFileLines(p)) lines.push(l);
    expect(lines).toEqual(['one', 'two', 'three']);
    expect(bridge.openResources()).toBe(0);
  });

  it('answers path questions like the shell', async () => {
    expect(await pathApi.join('/a/b', '../c', 'd.txt')).toBe('/a/c/d.txt');
    expect(await pathApi.dirname('/a/b/c.txt')).toBe('/a/b');
    expect(await pathApi.basename('/a/b/c.txt', '.txt')).toBe('c');
    expect(await pathApi.extname('/a/b/c.tar.gz')).toBe('.gz');
    expect(await pathApi.isAbsolute('a/b')).toBe(false);
    expect(await pathApi.appDataDir()).toMatch(/sorvio-app-/);
  });

  it('delivers emitted events to every listener', async () => {
    const { emit, listen } = await import('./events');
    const seen: unknown[] = [];
    const stop1 = listen('sorvio://test', (p) => seen.push(['a', p]));
    const stop2 = listen('sorvio://test', (p) => seen.push(['b', p]));
    await emit('sorvio://test', { n: 1 });
    stop1();
    await emit('sorvio://test', { n: 2 });
    stop2();
    expect(seen).toEqual([['a', { n: 1 }], ['b', { n: 1 }], ['b', { n: 2 }]]);
  });
});

describe('fast read path', () => {
  // Stands in for the shell's read_grant and the web extension's reader.
  function withFastPath(grantFor: (args: Record<string, unknown>) => string | null,
                        read: (grant: string) => ArrayBuffer) {
    const g = globalThis as Record<string, unknown>;
    const real = g.__SORVIO_BRIDGE__ as { invoke(cmd: string, args?: unknown): Promise<unknown> };
    const calls: Record<string, unknown>[] = [];
    const wrapped = {
      ...real,
      invoke(cmd: string, args?: unknown) {
        if (cmd !== 'plugin:fs|read_grant') return real.invoke(cmd, args);
        calls.push(args as Record<string, unknown>);
        return Promise.resolve(grantFor(args as Record<string, unknown>));
      },
    };
    Object.defineProperty(globalThis, '__SORVIO_BRIDGE__', { value: wrapped, configurable: true });
    Object.defineProperty(globalThis, '__SORVIO_FAST__', { value: { read }, configurable: true });
    return {
      calls,
      restore() {
        Object.defineProperty(globalThis, '__SORVIO_BRIDGE__', { value: real, configurable: true });
        delete g.__SORVIO_FAST__;
      },
    };
  }

  it('reads granted bytes, falls back to the binary path on a null grant, and rejects with the plain text', async () => {
    const p = join(dir, 'fast.bin');
    writeFileSync(p, Uint8Array.from([9, 8, 7, 6, 5]));
    const fast = withFastPath(
      (a) => (a.path === p || a.rid !== undefined ? 'g1' : a.path === join(dir, 'bad.bin') ? 'g2' : null),
      (grant) => {
        if (grant === 'g2') throw '读取授权无效或已过期';
        return Uint8Array.from([1, 2, 3]).buffer;
      },
    );
    try {
      expect(await fsApi.readFile(p)).toEqual(Uint8Array.from([1, 2, 3]));
      writeFileSync(join(dir, 'plain.bin'), Uint8Array.from([4, 4]));
      expect(await fsApi.readFile(join(dir, 'plain.bin'))).toEqual(Uint8Array.from([4, 4]));
      await expect(fsApi.readFile(join(dir, 'bad.bin'))).rejects.toBe('读取授权无效或已过期');
      const h = await fsApi.open(p);
      expect(await h.read(2)).toEqual(Uint8Array.from([1, 2, 3]));
      // A length the binary path refuses never reaches read_grant.
      await expect(h.read(Number.NaN)).rejects.toBeDefined();
      await h.close();
      expect(fast.calls).toEqual([{ path: p }, { path: join(dir, 'plain.bin') }, { path: join(dir, 'bad.bin') },
                                  { rid: h.rid, length: 2 }]);
    } finally {
      fast.restore();
    }
  });
});
