import { describe, expect, it } from 'vitest';
import { baseName, extensionOf, folderPart, lowerExtension, stemOf } from './paths';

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
