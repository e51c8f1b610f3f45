import { mkdtempSync, writeFileSync, readFileSync, existsSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it, beforeAll } from 'vitest';
import { installNodeBridge } from './nodeBridge.node';

let fsApi: typeof import('../fs');
const dir = mkdtempSync(join(tmpdir(), 'sorvio-nodebridge-'));

beforeAll(async () => {
  installNodeBridge({ appDataDir: join(dir, 'appdata') });
  fsApi = await import('../fs');
});

describe('node bridge', () => {
  it('never replaces an existing file on rename or copy', async () => {
    writeFileSync(join(dir, 'a.txt'), 'A');
    writeFileSync(join(dir, 'b.txt'), 'B');
    await expect(fsApi.rename(join(dir, 'a.txt'), join(dir, 'b.txt'))).rejects.toMatch(/EEXIST/);
    await expect(fsApi.copyFile(join(dir, 'a.txt'), join(dir, 'b.txt'))).rejects.toMatch(/EEXIST/);
    expect(readFileSync(join(dir, 'b.txt'), 'utf8')).toBe('B');
    expect(readdirSync(dir).filter((n) => n.endsWith('.part'))).toEqual([]);
    await fsApi.rename(join(dir, 'a.txt'), join(dir, 'c.txt'));
    expect(existsSync(join(dir, 'a.txt'))).toBe(false);
    expect(readFileSync(join(dir, 'c.txt'), 'utf8')).toBe('A');
  });

  it('reads bytes and slices through the binary path', async () => {
    writeFileSync(join(dir, 'bytes.bin'), Buffer.from([1, 2, 3, 4, 5, 6]));
    expect([...(await fsApi.readFile(join(dir, 'bytes.bin')))]).toEqual([1, 2, 3, 4, 5, 6]);
    const h = await fsApi.open(join(dir, 'bytes.bin'));
    await h.seek(-2, 'end');
    expect([...(await h.read(10))]).toEqual([5, 6]);
    expect((await h.stat()).size).toBe(6);
    await h.close();
  });
});
