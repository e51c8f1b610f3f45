// Orientation of pictures and videos made by ImageMagick, exiftool and ffmpeg.
import { beforeAll, describe, expect, it } from 'vitest';
import { promises as fsp, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { hasTool, nodeFiles, runTool, toolFixture } from '../../tests/ui-support/files';
import { classifyOrientation, detectOrientation, headerImageSize, type OrientationReaders } from './orientation';
import { readMatroskaVideoSize } from '../extract/matroska';

const TOOLS = hasTool('ffmpeg') && hasTool('exiftool', '-ver') && hasTool('convert', '-version');
if (!TOOLS) console.warn('orientation.tools.test: ffmpeg, exiftool or ImageMagick is missing; fixture tests are skipped');

describe('classifyOrientation', () => {
  it.each([
    [1000, 990, 'square'],
    [990, 1000, 'square'],
    [1000, 970, 'landscape'],
    [970, 1000, 'portrait'],
    [1920, 1080, 'landscape'],
    [0, 1080, null],
    [1080, undefined, null],
  ])('%s × %s is %s', (w, h, want) => {
    expect(classifyOrientation(w, h as number | undefined)).toBe(want);
  });
});

describe('headerImageSize', () => {
  it('reads a JPEG size past segments that hold FF bytes, and a top-down BMP', () => {
    // SOI, an APP1 segment whose payload contains FF C0, then SOF2 with 300 high, 500 wide.
    const app = [0xff, 0xe1, 0x00, 0x08, 0xff, 0xc0, 0x12, 0x34, 0x56, 0x78];
    const sof = [0xff, 0xc2, 0x00, 0x11, 0x08, 0x01, 0x2c, 0x01, 0xf4, 0x03, 0, 0, 0, 0, 0, 0];
    expect(headerImageSize(new Uint8Array([0xff, 0xd8, ...app, ...sof]))).toEqual({ width: 500, height: 300 });
    const bmp = new Uint8Array(26);
    bmp.set([0x42, 0x4d]);
    new DataView(bmp.buffer).setInt32(18, 640, true);
    new DataView(bmp.buffer).setInt32(22, -480, true);
    expect(headerImageSize(bmp)).toEqual({ width: 640, height: 480 });
    expect(headerImageSize(new Uint8Array([0xff, 0xd8, 0xff]))).toBeNull();
  });
});

describe.skipIf(!TOOLS)('detectOrientation on real files', () => {
  let dir = '';
  const at = (name: string) => join(dir, name);
  const decoded: string[] = [];
  const readers = (): Partial<OrientationReaders> & { files: ReturnType<typeof nodeFiles> } => ({
    files: nodeFiles(),
    async decodeImageSize(bytes) {
      decoded.push(String(bytes.length));
      return null;
    },
    async videoElementSize() {
      return null;
    },
  });

  // About twenty tool runs, a few seconds on an idle machine and over a minute when every core is
  // taken; made once per build folder and reused, so the limit only matters for the first run.
  beforeAll(async () => {
    dir = await toolFixture('orientation', async (out) => {
      const at = (name: string) => `${out}/${name}`;
      const ffmpeg = (...args: string[]) => runTool('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
      const exiftool = (...args: string[]) => runTool('exiftool', ['-q', '-overwrite_original', ...args]);
      const picture = (name: string, w: number, h: number) => runTool('convert', ['-size', `${w}x${h}`, 'xc:#6a8', at(name)]);
      const pictures = async () => {
        // A phone photo: stored landscape, turned by its Orientation tag, sizes in EXIF.
        await picture('phone.jpg', 400, 300);
        await exiftool('-Orientation=6', '-n', '-ExifImageWidth=400', '-ExifImageHeight=300', at('phone.jpg'));
        // Turned, without any size tag: the header's stored size is turned too.
        await picture('turned-bare.jpg', 400, 300);
        await exiftool('-Orientation=8', '-n', at('turned-bare.jpg'));
        await picture('square.png', 1000, 990);
        await picture('wide.png', 1000, 970);
        await picture('tall.gif', 300, 400);
        await picture('wide.bmp', 500, 300);
        await picture('plain.jpg', 640, 480);
        await picture('phone.heic', 400, 300);
        await exiftool('-Orientation=6', '-n', '-ExifImageWidth=400', '-ExifImageHeight=300', at('phone.heic'));
        await picture('plain.tiff', 300, 500);
        await picture('bare.webp', 300, 500);
      };
      const clip = ['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10', '-t', '1', '-c:v', 'mpeg4'];
      const videos = async () => {
        await ffmpeg(...clip, at('raw.mp4'));
        await fsp.copyFile(at('raw.mp4'), at('flat.mp4'));
        await exiftool('-Rotation=90', at('raw.mp4'));
        await ffmpeg('-i', at('raw.mp4'), '-c', 'copy', at('turned.mp4'));
        // An MP4 under an MKV name answers by its track header.
        await fsp.copyFile(at('turned.mp4'), at('disguised.mkv'));
      };
      const others = async () => {
        await ffmpeg(...clip, '-f', 'matroska', at('clip.mkv'));
        await ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=240x320:rate=10', '-t', '1', '-c:v', 'libvpx', at('tall.webm'));
        // Stored 320×240, shown 3:4 by its display size.
        await ffmpeg(...clip, '-aspect', '3:4', '-f', 'matroska', at('shown-tall.mkv'));
        await ffmpeg(...clip, '-f', 'avi', at('clip.avi'));
      };
      const big = async () => {
        // Over 8 MiB with the movie box after the media data, turned a quarter.
        const raw = ['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-t', '2.4', '-c:v', 'rawvideo', '-pix_fmt', 'uyvy422'];
        await ffmpeg(...raw, '-f', 'mov', at('big-raw.mov'));
        await exiftool('-Rotation=270', at('big-raw.mov'));
        await ffmpeg('-i', at('big-raw.mov'), '-c', 'copy', at('big.mov'));
      };
      await Promise.all([pictures(), videos(), others(), big()]);
      await fsp.copyFile(at('plain.tiff'), at('photo.NEF'));
      await fsp.writeFile(at('photo.CR3'), 'not really a raw');
      await fsp.writeFile(at('notes.txt'), 'text');
      await fsp.writeFile(at('broken.jpg'), new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0x00]));
    });
  }, 300_000);

  it.each([
    ['phone.jpg', 'portrait'],
    ['turned-bare.jpg', 'portrait'],
    ['square.png', 'square'],
    ['wide.png', 'landscape'],
    ['tall.gif', 'portrait'],
    ['wide.bmp', 'landscape'],
    ['plain.jpg', 'landscape'],
    ['phone.heic', 'portrait'],
    ['plain.tiff', 'portrait'],
    ['flat.mp4', 'landscape'],
    ['turned.mp4', 'portrait'],
    ['disguised.mkv', 'portrait'],
    ['photo.NEF', null],
    ['photo.CR3', null],
    ['notes.txt', null],
    ['broken.jpg', null],
  ])('%s is %s', async (name, want) => {
    const r = readers();
    expect(await detectOrientation(at(name), r)).toBe(want);
    expect(r.files.counters.closed).toBe(r.files.counters.opened);
  });

  it('asks the web view to decode a picture only when neither EXIF nor header give a size', async () => {
    decoded.length = 0;
    await detectOrientation(at('plain.jpg'), readers());
    await detectOrientation(at('phone.heic'), readers());
    expect(decoded).toEqual([]);
    const bare = readers();
    bare.decodeImageSize = async () => ({ width: 300, height: 500 });
    expect(await detectOrientation(at('bare.webp'), bare)).toBe('portrait');
    expect(await detectOrientation(at('bare.webp'), readers())).toBeNull();
  });

  it('finds the movie box at the end of a file over 8 MiB by its box headers, reading little of it', async () => {
    const size = statSync(at('big.mov')).size;
    expect(size).toBeGreaterThan(8 * 1024 * 1024);
    const bytes = readFileSync(at('big.mov'));
    expect(bytes.indexOf('moov')).toBeGreaterThan(bytes.indexOf('mdat'));
    const r = readers();
    expect(await detectOrientation(at('big.mov'), r)).toBe('portrait');
    // The head, a few box headers and the movie box: not the 4 MiB at either end.
    expect(r.files.counters.bytesRead).toBeLessThan(1024 * 1024);
    expect(r.files.counters.wholeReads).toBe(0);
    expect(r.files.counters.closed).toBe(r.files.counters.opened);
  });

  it('sizes Matroska and WebM from their track list, other videos by the element; over 200 MiB none at all', async () => {
    let asked = 0;
    const element = async () => {
      asked++;
      return { width: 320, height: 240 };
    };
    for (const [name, want] of [['clip.mkv', 'landscape'], ['tall.webm', 'portrait'], ['shown-tall.mkv', 'portrait']]) {
      const r = { ...readers(), videoElementSize: element };
      expect(await detectOrientation(at(name), r), name).toBe(want);
      expect(r.files.counters.bytesRead).toBeLessThanOrEqual(256 * 1024);
    }
    expect(asked).toBe(0);
    const avi = { ...readers(), videoElementSize: element };
    expect(await detectOrientation(at('clip.avi'), avi)).toBe('landscape');
    expect(asked).toBe(1);

    const huge = { ...readers(), videoElementSize: element };
    huge.files.stat = async () => ({ size: 200 * 1024 * 1024 + 1, mtime: null, birthtime: null });
    expect(await detectOrientation(at('clip.avi'), huge)).toBeNull();
    expect(asked).toBe(1);
  });

  it('a Matroska head whose track list is not at the start, or cut off, gives no size', () => {
    const bytes = new Uint8Array(readFileSync(at('clip.mkv')));
    expect(readMatroskaVideoSize(bytes)).toEqual({ width: 320, height: 240 });
    // The Tracks element, not its mention in the seek index: a TrackEntry or a CRC-32 follows its size.
    const sizeLength = (i: number) => Math.clz32(bytes[i]) - 23;
    const tracks = bytes.findIndex(
      (_, i) => bytes[i] === 0x16 && bytes[i + 1] === 0x54 && bytes[i + 2] === 0xae && bytes[i + 3] === 0x6b && [0xae, 0xbf].includes(bytes[i + 4 + sizeLength(i + 4)]),
    );
    expect(tracks).toBeGreaterThan(0);
    expect(readMatroskaVideoSize(bytes.subarray(0, tracks + 8))).toBeNull();
    const clusterFirst = bytes.slice();
    clusterFirst.set([0x1f, 0x43, 0xb6, 0x75], tracks);
    expect(readMatroskaVideoSize(clusterFirst)).toBeNull();
    expect(readMatroskaVideoSize(new Uint8Array([0x1a, 0x45, 0xdf, 0xa3, 0x00]))).toBeNull();
  });
});
