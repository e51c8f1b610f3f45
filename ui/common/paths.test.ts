import { describe, expect, it } from 'vitest';
import { baseName, extensionOf, folderPart, lowerExtension, nameBytes, readableName, readablePath, stemOf } from './paths';

describe('path names', () => {
  it.each([
    // path, base name, folder part, extension, stem
    ['/photos/IMG_1.JPG', 'IMG_1.JPG', '/photos/', 'JPG', 'IMG_1'],
    ['/photos/2024.06/IMG_1', 'IMG_1', '/photos/2024.06/', '', 'IMG_1'],
    ['C:\\相册\\v1.2\\西湖.tar.gz', '西湖.tar.gz', 'C:\\相册\\v1.2\\', 'gz', '西湖.tar'],
    ['note.', 'note.', '', '', 'note'],
    ['/home/u/.profile', '.profile', '/home/u/', 'profile', ''],
    ['plain', 'plain', '', '', 'plain'],
  ])('%s', (path, base, folder, ext, stem) => {
    expect([baseName(path), folderPart(path), extensionOf(path), stemOf(path)]).toEqual([base, folder, ext, stem]);
    expect(lowerExtension(path)).toBe(ext.toLowerCase());
  });
});

/** A name as the shell hands it over: bytes that are not UTF-8 as U+10FF00 + byte. */
const fromShell = (bytes: number[]) => bytes.map((b) => (b < 0x80 ? String.fromCharCode(b) : String.fromCodePoint(0x10ff00 + b))).join('');

describe('names that are not UTF-8', () => {
  it('reads GBK names as Chinese, leaves UTF-8 names alone, and keeps the bytes', () => {
    const gbk = [0xd6, 0xd0, 0xce, 0xc4, 0x2e, 0x6a, 0x70, 0x67]; // 中文.jpg
    const cases: [string, string][] = [
      [fromShell(gbk), '中文.jpg'],
      ['山.jpg', '山.jpg'],
      // a literal character of the escape range, handed over as its UTF-8 bytes
      [`x${fromShell([0xf4, 0x8f, 0xbc, 0x80])}`, `x${String.fromCodePoint(0x10ff00)}`],
    ];
    for (const [shell, shown] of cases) expect(readableName(shell)).toBe(shown);
    expect([...nameBytes(fromShell(gbk))]).toEqual(gbk);
    expect(readablePath(`/home/${fromShell([0xd5, 0xd5, 0xc6, 0xac])}/${fromShell(gbk)}`)).toBe('/home/照片/中文.jpg');
  });
});
