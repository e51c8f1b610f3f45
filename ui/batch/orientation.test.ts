// The orientation sort's last resort for a file whose header names no size:
// the shell (its loader's announced size, a small frame of a video), never a
// decode in the web view.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { installNodeBridge, type InstalledNodeBridge } from '../../tests/ui-support/nodeBridge';
import { installImageService, type ImageAnswer, type ImageRequest, type ImageService } from '../../tests/ui-support/imageService';
import { tempDir } from '../../tests/ui-support/files';

let dir = '';
let bridge: InstalledNodeBridge;
let shell: ImageService;
let O: typeof import('./orientation');
/** Pictures the web view was asked to decode. */
const decodedHere: unknown[] = [];

const SIZES: Record<string, ImageAnswer> = {
  'cut.jpg': { width: 0, height: 0, sourceWidth: 300, sourceHeight: 500 },
  'cut.png': { width: 0, height: 0, sourceWidth: 900, sourceHeight: 500 },
  'decoy.tif': { status: 413, text: '无法解码图片：图片尺寸过大（23000×23000）' },
  'clip.avi': { width: 64, height: 36 },
  'tall.wmv': { width: 36, height: 64 },
  'broken.avi': { status: 415, text: '无法解码视频：不是可识别的视频格式' },
};

function answer(req: ImageRequest): ImageAnswer {
  return SIZES[(req.query.path ?? '').slice(dir.length + 1)] ?? { status: 415, text: '无法解码图片：不是可识别的图片格式' };
}

beforeAll(async () => {
  dir = tempDir('orientation-shell');
  // Cut off before any size, as an interrupted copy is.
  writeFileSync(join(dir, 'cut.jpg'), new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0]));
  writeFileSync(join(dir, 'cut.png'), new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  writeFileSync(join(dir, 'decoy.tif'), new Uint8Array([0xff, 0xd8, 0xff, 0x00, 0x00, 0x04]));
  for (const name of ['clip.avi', 'tall.wmv', 'broken.avi']) writeFileSync(join(dir, name), new Uint8Array(256).fill(0x20));
  bridge = installNodeBridge();
  shell = installImageService(answer);
  const g = globalThis as Record<string, unknown>;
  g.createImageBitmap = async (what: unknown) => {
    decodedHere.push(what);
    return { width: 300, height: 500, close() {} };
  };
  O = await import('./orientation');
});

afterAll(() => {
  shell.uninstall();
  bridge.uninstall();
  delete (globalThis as Record<string, unknown>).createImageBitmap;
  rmSync(dir, { recursive: true, force: true });
});

beforeEach(() => {
  shell.requests.length = 0;
  decodedHere.length = 0;
});

describe('orientation from the shell, never from a decode here', () => {
  it.each([
    ['cut.jpg', 'portrait', 'size'],
    ['cut.png', 'landscape', 'size'],
    // Refused by the shell: left unsorted.
    ['decoy.tif', null, 'size'],
    ['clip.avi', 'landscape', 'video_frame 64'],
    ['tall.wmv', 'portrait', 'video_frame 64'],
    ['broken.avi', null, 'video_frame 64'],
  ])('%s is %s', async (name, want, route) => {
    expect(await O.detectOrientation(join(dir, name))).toBe(want);
    expect(shell.requests.map((r) => [r.route, r.query.max].filter(Boolean).join(' '))).toEqual([route]);
    expect(decodedHere).toEqual([]);
  });
});
