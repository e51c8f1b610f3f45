// The face scan with its networks on the page's thread (the worker gone): it
// looks only at the shell's pixels of each file, at the face-scan size, and a
// file the shell refuses is skipped.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { installNodeBridge, type InstalledNodeBridge } from '../../tests/ui-support/nodeBridge';
import { installImageService, SHELL_PIXEL, type ImageAnswer, type ImageRequest, type ImageService } from '../../tests/ui-support/imageService';
import { tempDir } from '../../tests/ui-support/files';

/** What the networks were shown: the size and whether every byte was the shell's. */
const shown: string[] = [];

vi.mock('./nets', () => ({
  loadNets: async () => ({ ssd: true, backend: 'cpu', probe: {} }),
  async facesOfPicture(picture: { pixels?: { data: Uint8ClampedArray } }, _whole: unknown, W: number, H: number) {
    const fromShell = !!picture.pixels && picture.pixels.data.every((v) => v === SHELL_PIXEL);
    shown.push(`${W}x${H}${fromShell ? '' : ' not the shell'}`);
    return { faces: [{ descriptor: new Float32Array(128), thumb: '', area: 1, quality: 1 }], faceCount: 1 };
  },
}));

// The page's canvas as far as the scan uses it: it keeps the pixels put on it.
class FakeImageData {
  constructor(
    readonly data: Uint8ClampedArray,
    readonly width: number,
    readonly height: number,
  ) {}
}
function fakeCanvas() {
  const canvas: { width: number; height: number; pixels?: FakeImageData; getContext(): unknown } = {
    width: 0,
    height: 0,
    getContext: () => ({
      putImageData(img: FakeImageData) {
        canvas.pixels = img;
      },
    }),
  };
  return canvas;
}

const TOO_LARGE = '无法解码图片：图片尺寸过大（23000×23000）';
const REFUSALS: Record<string, ImageAnswer> = {
  'holiday.tif': { status: 413, text: TOO_LARGE },
  'text.jpg': { status: 415, text: '无法解码图片：不是可识别的图片格式' },
  'slow.png': { status: 422, text: '无法解码图片：图片太复杂，解码超时' },
  'crash.jpg': { status: 422, text: '无法解码图片：解码器异常退出' },
};

let dir = '';
let bridge: InstalledNodeBridge;
let shell: ImageService;
let D: typeof import('./detect');

function answer(req: ImageRequest): ImageAnswer {
  const refused = REFUSALS[(req.query.path ?? '').slice(dir.length + 1)];
  if (refused) return refused;
  const s = Math.min(1, (Number(req.query.max) || 4000) / 4000);
  return { width: Math.round(4000 * s), height: Math.round(3000 * s), sourceWidth: 4000, sourceHeight: 3000 };
}

beforeAll(async () => {
  dir = tempDir('face-page');
  for (const name of ['one.jpg', 'two.png', 'three.heic', ...Object.keys(REFUSALS)]) writeFileSync(join(dir, name), new Uint8Array(64).fill(7));
  bridge = installNodeBridge();
  shell = installImageService(answer);
  const g = globalThis as Record<string, unknown>;
  g.document = { baseURI: 'app://localhost/', visibilityState: 'visible', createElement: () => fakeCanvas() };
  g.ImageData = FakeImageData;
  g.requestAnimationFrame = (f: () => void) => setTimeout(f, 0);
  D = await import('./detect');
  D.preferFaceThread('page');
});

afterAll(() => {
  shell.uninstall();
  bridge.uninstall();
  const g = globalThis as Record<string, unknown>;
  delete g.document;
  delete g.ImageData;
  delete g.requestAnimationFrame;
  rmSync(dir, { recursive: true, force: true });
});

beforeEach(() => {
  shown.length = 0;
  shell.requests.length = 0;
});

describe('the face scan on the page', () => {
  it('sees only the shell\'s pixels at the face-scan size, and goes past every refused file', async () => {
    const names = ['one.jpg', 'holiday.tif', 'text.jpg', 'two.png', 'slow.png', 'crash.jpg', 'three.heic'];
    const found: Record<string, number | null> = {};
    for (const name of names) found[name] = (await D.detectAllFaces(join(dir, name)))?.faceCount ?? null;
    expect(D.faceThread()).toBe('page');
    expect(found).toEqual({ 'one.jpg': 1, 'holiday.tif': null, 'text.jpg': null, 'two.png': 1, 'slow.png': null, 'crash.jpg': null, 'three.heic': 1 });
    expect(shown).toEqual(['2048x1536', '2048x1536', '2048x1536']);
    expect(shell.requests.map((r) => `${r.route} ${r.query.max}`)).toEqual(names.map(() => 'rgba 2048'));
  });

  it('a picture the page holds goes to the shell as bytes; its refusal is the answer', async () => {
    const bytes = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3]);
    const url = `data:image/jpeg;base64,${Buffer.from(bytes).toString('base64')}`;
    expect((await D.detectFacesInImage(url))?.faceCount).toBe(1);
    expect(shown).toEqual(['2048x1536']);
    const [req] = shell.requests;
    expect([req.method, req.route, req.query.max]).toEqual(['POST', 'rgba', '2048']);
    expect(Array.from(req.body!)).toEqual(Array.from(bytes));

    shell.requests.length = 0;
    const refusing = installImageService(() => ({ status: 413, text: TOO_LARGE }));
    try {
      await expect(D.detectFacesInImage(url)).rejects.toThrow(TOO_LARGE);
    } finally {
      refusing.uninstall();
    }
    expect(shown).toEqual(['2048x1536']);

    // Bytes whose own header claims past the budget never make the round trip.
    shell.requests.length = 0;
    const screen = Uint8Array.from([...Buffer.from('GIF89a'), 0xd8, 0x59, 0xd8, 0x59, 0, 0, 0, 0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4c, 1, 0, 0x3b]);
    await expect(D.detectFacesInImage(`data:image/gif;base64,${Buffer.from(screen).toString('base64')}`)).rejects.toThrow(TOO_LARGE);
    expect(shell.requests).toEqual([]);
  });
});
