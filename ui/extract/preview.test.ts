// Which of the shell's routes each kind of file goes to, with which size and
// byte span, and what a refusal becomes: the page itself decodes nothing.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { installNodeBridge, type InstalledNodeBridge } from '../../tests/ui-support/nodeBridge';
import { installImageService, SHELL_PIXEL, type ImageAnswer, type ImageRequest, type ImageService } from '../../tests/ui-support/imageService';
import { concat as cat } from '../../tests/ui-support/boxes';
import { pictureHeader } from '../../tests/ui-support/images';
import { hasTool, run, tempDir } from '../../tests/ui-support/files';
import { claimOfPicture, earlyRefusal } from '../common/pictureClaim';

type Preview = typeof import('./preview');

const b = (...xs: number[]) => Uint8Array.from(xs);
const seg = (marker: number, payload: Uint8Array) => cat(b(0xff, marker, (payload.length + 2) >> 8, (payload.length + 2) & 0xff), payload);
/** A small JPEG stream as the RAW scan finds one: SOI, APP0, SOS, scan data, EOI. */
const jpegStream = (scan: number) => cat(b(0xff, 0xd8), seg(0xe0, new Uint8Array(14)), seg(0xda, new Uint8Array(10)), new Uint8Array(scan).fill(0x5a), b(0xff, 0xd9));
const noise = (n: number) => new Uint8Array(n).fill(0x11);
const TIFF_HEAD = b(0x49, 0x49, 0x2a, 0x00);

const TOO_LARGE = '无法解码图片：图片尺寸过大（23000×23000）';
const UNKNOWN = '无法解码图片：不是可识别的图片格式';
const TIMED_OUT = '无法解码图片：图片太复杂，解码超时';
const CRASHED = '无法解码图片：解码器异常退出';
const VIDEO_TOO_LARGE = '无法解码视频：画面尺寸过大（16000×16000）';

let dir = '';
let bridge: InstalledNodeBridge;
let shell: ImageService;
let X: Preview;
/** What the stand-in shell says of each file, by name; any other file is a 4000 × 3000 picture. */
const said = new Map<string, ImageAnswer>();
const at = (name: string) => join(dir, name);

function answer(req: ImageRequest): ImageAnswer {
  const name = (req.query.path ?? '').slice(dir.length + 1);
  const special = said.get(req.query.offset ? `${name}@span` : name);
  if (special) return special;
  const max = Number(req.query.max) || 4000;
  const s = Math.min(1, max / 4000);
  return { width: Math.round(4000 * s), height: Math.round(3000 * s), sourceWidth: 4000, sourceHeight: 3000 };
}

// The RAW files' embedded JPEG, after a TIFF-like header and sensor-like bytes.
const EMBEDDED = jpegStream(400);
const RAW_BYTES = cat(TIFF_HEAD, noise(3000), jpegStream(20), noise(500), EMBEDDED, noise(2000));
const EMBEDDED_AT = RAW_BYTES.length - 2000 - EMBEDDED.length;

beforeAll(async () => {
  dir = tempDir('preview-roads');
  mkdirSync(dir, { recursive: true });
  for (const name of ['a.jpg', 'b.png', 'c.gif', 'd.webp', 'e.bmp', 'f.tif', 'g.avif', 'h.heic', 'i.HEIF', 'holiday.tif', 'clip.mp4', 'timeout.png', 'crash.jpg', 'text.jpg', 'decoy.jpg']) {
    writeFileSync(at(name), noise(64));
  }
  writeFileSync(at('r.dng'), RAW_BYTES);
  writeFileSync(at('R.CR2'), RAW_BYTES);
  writeFileSync(at('bare.nef'), cat(TIFF_HEAD, noise(5000)));
  // Headers that claim more than the budget: a GIF's screen, and a RAW's JPEG frame of 16000 × 16000.
  writeFileSync(at('screen.gif'), Uint8Array.from([...pictureHeader('image/gif', 23000, 23000), 0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4c, 1, 0, 0x3b]));
  const sof = seg(0xc0, b(8, 16000 >> 8, 16000 & 255, 16000 >> 8, 16000 & 255, 1, 1, 0x11, 0));
  writeFileSync(at('claims.dng'), cat(TIFF_HEAD, noise(100), b(0xff, 0xd8), sof, seg(0xda, new Uint8Array(10)), new Uint8Array(300).fill(0x5a), b(0xff, 0xd9)));
  // A JPEG file claiming as much is the shell's to judge: it decodes JPEGs already scaled down.
  writeFileSync(at('claims.jpg'), cat(b(0xff, 0xd8), sof, seg(0xda, new Uint8Array(10)), new Uint8Array(30).fill(0x5a), b(0xff, 0xd9)));
  // A TIFF the shell's loader refuses, carrying a JPEG it reads.
  writeFileSync(at('odd.tif'), RAW_BYTES);
  if (hasTool('python3', '--version')) run('python3', [join(__dirname, '../../tests/support/make_decoy_jpeg.py'), at('decoy.jpg')]);
  said.set('holiday.tif', { status: 413, text: TOO_LARGE });
  said.set('decoy.jpg', { status: 413, text: TOO_LARGE });
  said.set('timeout.png', { status: 422, text: TIMED_OUT });
  said.set('crash.jpg', { status: 422, text: CRASHED });
  said.set('text.jpg', { status: 415, text: UNKNOWN });
  said.set('odd.tif', { status: 415, text: UNKNOWN });
  said.set('clip.mp4', { status: 413, text: VIDEO_TOO_LARGE });
  bridge = installNodeBridge();
  shell = installImageService(answer);
  X = await import('./preview');
});

afterAll(() => {
  shell.uninstall();
  bridge.uninstall();
  rmSync(dir, { recursive: true, force: true });
});

beforeEach(() => {
  shell.requests.length = 0;
});

/** The shell's requests as "route max [offset+length]". */
const asked = () => shell.requests.map((r) => [r.method, r.route, r.query.max, r.query.offset ? `${r.query.offset}+${r.query.length}` : ''].filter(Boolean).join(' '));
const span = `${EMBEDDED_AT}+${EMBEDDED.length}`;

describe('the naming preview of a picture is the JPEG the shell made', () => {
  it.each([
    ['a.jpg', ['GET jpeg 768']],
    ['b.png', ['GET jpeg 768']],
    ['c.gif', ['GET jpeg 768']],
    ['d.webp', ['GET jpeg 768']],
    ['e.bmp', ['GET jpeg 768']],
    ['f.tif', ['GET jpeg 768']],
    ['g.avif', ['GET jpeg 768']],
    ['h.heic', ['GET jpeg 768']],
    ['i.HEIF', ['GET jpeg 768']],
    // The page scans a RAW file for its JPEG; the shell decodes only that span.
    ['r.dng', [`GET jpeg 768 ${span}`]],
    ['R.CR2', [`GET jpeg 768 ${span}`]],
    // A TIFF the shell refuses for anything but its size: the JPEG it carries, by its span.
    ['odd.tif', ['GET jpeg 768', `GET jpeg 768 ${span}`]],
  ])('%s', async (name, routes) => {
    const out = await X.extractContent(at(name));
    expect(asked()).toEqual(routes);
    expect(shell.requests.every((r) => r.query.path === at(name) && r.query.quality === '85')).toBe(true);
    expect(Buffer.from(out.dataUrl!.split(',')[1], 'base64').toString('latin1')).toContain('shell:768x576');
  });

  it('a RAW file without a JPEG in it gives no image, and the shell is not asked', async () => {
    expect(await X.extractContent(at('bare.nef'))).toEqual({ text: '' });
    expect(asked()).toEqual([]);
  });
});

describe('a refusal is the file\'s failure, in the shell\'s words', () => {
  it.each([
    // The decoy: its bytes may claim a small picture; the shell's loader says what it is.
    ['holiday.tif', TOO_LARGE, ['GET jpeg 768']],
    ['timeout.png', TIMED_OUT, ['GET jpeg 768']],
    ['crash.jpg', CRASHED, ['GET jpeg 768']],
    ['text.jpg', UNKNOWN, ['GET jpeg 768']],
    ['clip.mp4', VIDEO_TOO_LARGE, ['GET video_frame 768']],
  ])('%s', async (name, why, routes) => {
    await expect(X.extractContent(at(name))).rejects.toThrow(why);
    expect(asked()).toEqual(routes);
  });

  it.skipIf(!hasTool('python3', '--version'))('a decoy whose bytes claim 16 × 16 to the page is still the shell\'s to decode, and refused by it', async () => {
    const bytes = new Uint8Array(readFileSync(at('decoy.jpg')));
    expect(claimOfPicture(bytes)).toMatchObject({ format: 'jpeg', width: 16, height: 16 });
    expect(earlyRefusal(bytes)).toBeNull();
    await expect(X.extractContent(at('decoy.jpg'))).rejects.toThrow(TOO_LARGE);
    await expect(X.photoPreviewOrPixels(at('decoy.jpg'), 2048)).rejects.toThrow(TOO_LARGE);
    expect(asked()).toEqual(['GET jpeg 768', 'GET rgba 2048']);
  });

  it.each([
    ['screen.gif', '无法解码图片：图片尺寸过大（23000×23000）', []],
    ['claims.dng', '无法解码图片：图片尺寸过大（16000×16000）', []],
    ['claims.jpg', TOO_LARGE, ['GET jpeg 768']],
  ])('%s: a header claiming past the budget is refused before the shell is asked, but for a JPEG file', async (name, why, routes) => {
    if (name === 'claims.jpg') said.set(name, { status: 413, text: TOO_LARGE });
    await expect(X.extractContent(at(name))).rejects.toThrow(why);
    expect(asked()).toEqual(routes);
  });

  it('the video strip asks for its three frames and fails with the refusal', async () => {
    await expect(X.extractVideoStrip(at('clip.mp4'))).rejects.toThrow(VIDEO_TOO_LARGE);
    expect(shell.requests.map((r) => `${r.route} ${r.query.fraction}`)).toEqual(['video_frame 0.12', 'video_frame 0.5', 'video_frame 0.88']);
  });
});

describe('pixels for the face scan', () => {
  it.each([
    ['a.jpg', ['GET rgba 2048']],
    ['h.heic', ['GET rgba 2048']],
    ['f.tif', ['GET rgba 2048']],
    ['r.dng', [`GET rgba 2048 ${span}`]],
  ])('%s: the shell\'s RGBA at the face-scan size', async (name, routes) => {
    const out = await X.photoPreviewOrPixels(at(name), 2048);
    expect(asked()).toEqual(routes);
    const { pixels } = out as { pixels: { width: number; height: number; data: Uint8ClampedArray } };
    expect([pixels.width, pixels.height]).toEqual([2048, 1536]);
    expect(pixels.data.every((v) => v === SHELL_PIXEL)).toBe(true);
  });

  it('a refused file rejects with the refusal', async () => {
    await expect(X.photoPreviewOrPixels(at('holiday.tif'), 2048)).rejects.toThrow(TOO_LARGE);
  });
});
