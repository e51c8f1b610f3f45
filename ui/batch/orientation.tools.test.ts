// Orientation of pictures and videos made by ImageMagick, exiftool and ffmpeg.
import { beforeAll, describe, expect, it } from 'vitest';
import { promises as fsp, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { hasTool, nodeFiles, run, runTool, tempDir, toolFixture } from '../../tests/ui-support/files';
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
    async shellImageSize(path) {
      decoded.push(path);
      return null;
    },
    async shellFrameSize() {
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
      const decoded = async () => {
        await runTool('convert', ['-size', '300x500', 'xc:#6a8', '-define', 'webp:lossless=true', at('lossless.webp')]);
        await runTool('convert', ['-size', '300x500', 'xc:rgba(90,120,60,0.5)', at('alpha.webp')]);
        // Progressive: its frame header is SOF2.
        await runTool('convert', ['-size', '300x500', 'xc:#6a8', '-interlace', 'JPEG', at('progressive.jpg')]);
      };
      const crops = async () => {
        // Crops that keep the original's EXIF size tags, as ImageMagick's do.
        await picture('original.jpg', 2845, 3478);
        await exiftool('-ExifImageWidth=2845', '-ExifImageHeight=3478', at('original.jpg'));
        await runTool('convert', [at('original.jpg'), '-crop', '1100x620+300+400', '+repage', at('crop.jpg')]);
        await runTool('convert', [at('original.jpg'), '-crop', '420x420+0+0', '+repage', at('crop-square.jpg')]);
        await picture('stored-tall.jpg', 3024, 4032);
        await exiftool('-Orientation=6', '-n', '-ExifImageWidth=3024', '-ExifImageHeight=4032', at('stored-tall.jpg'));
        await runTool('convert', [at('stored-tall.jpg'), '-crop', '630x540+0+0', '+repage', at('crop-turned.jpg')]);
        await picture('stale.heic', 500, 300);
        await exiftool('-ExifImageWidth=300', '-ExifImageHeight=500', at('stale.heic'));
      };
      const big = async () => {
        // Over 8 MiB with the movie box after the media data, turned a quarter.
        const raw = ['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-t', '2.4', '-c:v', 'rawvideo', '-pix_fmt', 'uyvy422'];
        await ffmpeg(...raw, '-f', 'mov', at('big-raw.mov'));
        await exiftool('-Rotation=270', at('big-raw.mov'));
        await ffmpeg('-i', at('big-raw.mov'), '-c', 'copy', at('big.mov'));
      };
      await Promise.all([pictures(), decoded(), crops(), videos(), others(), big()]);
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
    ['bare.webp', 'portrait'],
    ['lossless.webp', 'portrait'],
    ['alpha.webp', 'portrait'],
    ['crop.jpg', 'landscape'],
    ['crop-square.jpg', 'square'],
    ['crop-turned.jpg', 'portrait'],
    ['stale.heic', 'landscape'],
    ['progressive.jpg', 'portrait'],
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

  it('the crops still carry the size tags of the pictures they were cut from', () => {
    const tags = (name: string) => run('exiftool', ['-s3', '-n', '-ExifImageWidth', '-ExifImageHeight', '-Orientation', at(name)]).trim().split(/\s+/);
    expect(tags('crop.jpg').slice(0, 2)).toEqual(['2845', '3478']);
    expect(tags('crop-square.jpg').slice(0, 2)).toEqual(['2845', '3478']);
    expect(tags('crop-turned.jpg')).toEqual(['3024', '4032', '6']);
    expect(run('exiftool', ['-s3', '-ImageSize', at('crop.jpg')]).trim()).toBe('1100x620');
  });

  it('asks the shell for a picture\'s size only when neither header nor EXIF give one', async () => {
    decoded.length = 0;
    for (const name of ['plain.jpg', 'phone.heic', 'bare.webp', 'lossless.webp', 'crop.jpg']) await detectOrientation(at(name), readers());
    expect(decoded).toEqual([]);
    // Cut off before its frame header, as an interrupted copy is: only the shell's loader can tell.
    const cut = join(tempDir('orient-cut'), 'cut.jpg');
    writeFileSync(cut, readFileSync(at('plain.jpg')).subarray(0, 20));
    const decoding = readers();
    decoding.shellImageSize = async () => ({ width: 300, height: 500 });
    expect(await detectOrientation(cut, decoding)).toBe('portrait');
    expect(await detectOrientation(cut, readers())).toBeNull();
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

  describe('MP4-family files whose first track is sound', () => {
    const LIMIT = 8 * 1024 * 1024;
    let soundDir = '';
    const sat = (name: string) => join(soundDir, name);
    beforeAll(async () => {
      soundDir = await toolFixture('orientation-sound-first', async (out) => {
        const boxes = (b: Buffer, from: number, to: number) => {
          const found: { type: string; at: number; end: number }[] = [];
          for (let p = from; p + 8 <= to; ) {
            const size = b.readUInt32BE(p);
            found.push({ type: b.toString('latin1', p + 4, p + 8), at: p, end: p + size });
            if (size < 8) break;
            p += size;
          }
          return found;
        };
        // Sound first, then a 240×320 picture; over 8 MiB, the movie box after the media.
        await runTool('ffmpeg', [
          '-hide_banner', '-loglevel', 'error', '-y',
          '-f', 'lavfi', '-i', 'testsrc=size=240x320:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=8000',
          '-map', '1:a', '-map', '0:v', '-t', '2.4', '-c:a', 'pcm_s16le', '-c:v', 'rawvideo', '-pix_fmt', 'uyvy422', '-f', 'mov', `${out}/sound-first.mov`,
        ]);
        const b = await fsp.readFile(`${out}/sound-first.mov`);
        const top = boxes(b, 0, b.length);
        const moov = top.find((x) => x.type === 'moov')!;
        const traks = boxes(b, moov.at + 8, moov.end).filter((x) => x.type === 'trak');
        // A movie box whose picture track lies 6 MiB in, behind padding (as long films' sample tables put it).
        const pad = Buffer.alloc(6 * 1024 * 1024);
        pad.writeUInt32BE(pad.length, 0);
        pad.write('free', 4, 'latin1');
        const padded = Buffer.concat([b.subarray(0, traks[1].at), pad, b.subarray(traks[1].at)]);
        padded.writeUInt32BE(moov.end - moov.at + pad.length, moov.at);
        await fsp.writeFile(`${out}/sound-first-padded.mov`, padded);
        // A media box whose size is wrong: the box walk cannot reach the movie box.
        const broken = Buffer.from(b);
        broken.writeUInt32BE(0xfffffff0, top.find((x) => x.type === 'mdat')!.at);
        await fsp.writeFile(`${out}/sound-first-broken.mov`, broken);
        // A long recording's movie box: 12 MiB of sample tables after the track headers.
        const tables = Buffer.alloc(12 * 1024 * 1024);
        tables.writeUInt32BE(tables.length, 0);
        tables.write('free', 4, 'latin1');
        const long = Buffer.concat([b.subarray(0, moov.end), tables, b.subarray(moov.end)]);
        long.writeUInt32BE(moov.end - moov.at + tables.length, moov.at);
        await fsp.writeFile(`${out}/sound-first-long-moov.mov`, long);
      });
    }, 300_000);

    // The movie box's size, from its header.
    const movieBoxSize = (bytes: Buffer) => bytes.readUInt32BE(bytes.indexOf('moov', bytes.indexOf('mdat')) - 4);

    it.each([
      ['sound-first.mov', 1024 * 1024, false],
      ['sound-first-padded.mov', LIMIT, false],
      ['sound-first-broken.mov', LIMIT, false],
      // Read as far as the limit: the track headers come first.
      ['sound-first-long-moov.mov', LIMIT, true],
    ])('%s is portrait by its picture track, reading at most %d bytes', async (name, most, bigMovieBox) => {
      const bytes = readFileSync(sat(name));
      expect(bytes.length).toBeGreaterThan(LIMIT);
      expect(bytes.indexOf('moov')).toBeGreaterThan(bytes.indexOf('mdat'));
      expect(movieBoxSize(bytes) > LIMIT).toBe(bigMovieBox);
      const r = readers();
      const answer = await detectOrientation(sat(name), r);
      expect(r.files.counters.bytesRead).toBeLessThanOrEqual(most);
      expect(answer).toBe('portrait');
      expect(r.files.counters.wholeReads).toBe(0);
      expect(r.files.counters.closed).toBe(r.files.counters.opened);
    });
  });

  it('sizes Matroska and WebM from their track list, other videos by a shell frame; over 200 MiB none at all', async () => {
    let asked = 0;
    const element = async () => {
      asked++;
      return { width: 320, height: 240 };
    };
    for (const [name, want] of [['clip.mkv', 'landscape'], ['tall.webm', 'portrait'], ['shown-tall.mkv', 'portrait']]) {
      const r = { ...readers(), shellFrameSize: element };
      expect(await detectOrientation(at(name), r), name).toBe(want);
      expect(r.files.counters.bytesRead).toBeLessThanOrEqual(256 * 1024);
    }
    expect(asked).toBe(0);
    const avi = { ...readers(), shellFrameSize: element };
    expect(await detectOrientation(at('clip.avi'), avi)).toBe('landscape');
    expect(asked).toBe(1);

    const huge = { ...readers(), shellFrameSize: element };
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
