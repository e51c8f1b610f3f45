import { describe, expect, it } from 'vitest';
import { baseName, extensionOf, folderPart, lowerExtension, nameBytes, readableName, readablePath, stemOf, withoutTrailingSlash } from './paths';

describe('path names', () => {
  it.each([
    // path, base name, folder part, extension, stem
    ['/photos/IMG_1.JPG', 'IMG_1.JPG', '/photos/', 'JPG', 'IMG_1'],
    ['/photos/2024.06/IMG_1', 'IMG_1', '/photos/2024.06/', '', 'IMG_1'],
    // Only "/" separates folders; a backslash is part of the name.
    ['/相册/v1.2\\西湖.tar.gz', 'v1.2\\西湖.tar.gz', '/相册/', 'gz', 'v1.2\\西湖.tar'],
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

  it('keeps names whole whose second bytes are 0x5C, the backslash', () => {
    // GBK 運 (a folder), GBK 運動會.jpg, Big5 許功蓋.jpg, Shift-JIS 表紙.jpg: every one has 5C bytes.
    const folder = fromShell([0xdf, 0x5c]);
    const names: [number[], string, string][] = [
      [[0xdf, 0x5c, 0x84, 0xd3, 0x95, 0xfe, 0x2e, 0x6a, 0x70, 0x67], 'gb18030', '運動會.jpg'],
      [[0xb3, 0x5c, 0xa5, 0x5c, 0xbb, 0x5c, 0x2e, 0x6a, 0x70, 0x67], 'big5', '許功蓋.jpg'],
      [[0x95, 0x5c, 0x8e, 0x86, 0x2e, 0x6a, 0x70, 0x67], 'shift_jis', '表紙.jpg'],
    ];
    for (const [bytes, encoding, text] of names) {
      const name = fromShell(bytes);
      const path = `/p/${folder}/${name}`;
      expect([baseName(path), folderPart(path), extensionOf(path)]).toEqual([name, `/p/${folder}/`, 'jpg']);
      expect([...nameBytes(baseName(path))]).toEqual(bytes);
      // Decoded whole, trail bytes included; as GB18030, since nothing tells the encodings apart.
      expect(readableName(name)).toBe(new TextDecoder('gb18030').decode(Uint8Array.from(bytes)));
      expect(new TextDecoder(encoding).decode(Uint8Array.from(bytes))).toBe(text);
      expect(readablePath(path)).toBe(`/p/運/${readableName(name)}`);
    }
    expect(readableName(fromShell(names[0][0]))).toBe('運動會.jpg');
    expect(withoutTrailingSlash(`/p/${folder}//`)).toBe(`/p/${folder}`);
    expect(readablePath(`/p/${folder}/a\\b.jpg`)).toBe('/p/運/a\\b.jpg');
  });
});
