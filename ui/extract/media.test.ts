import { describe, expect, it } from 'vitest';
import {
  DATE_SCAN_LIMIT,
  RAW_EXTENSIONS,
  VIDEO_PROBE_BYTES,
  isRawExtension,
  parseDateStamp,
  readCr3Orientation,
  readMp4TrackHeader,
  readRawCaptureDate,
  readTiffTextTags,
  readVideoRotation,
  trackRotation,
  walkIsoBoxes,
  type MediaFileHandle,
  type MediaFiles,
} from './media';
import {
  FX,
  IDENTITY,
  ROT180,
  ROT270,
  ROT90,
  ascii,
  asciiEntry,
  box,
  box64,
  boxWithSize,
  concat,
  cr3Like,
  longEntry,
  movie,
  shortEntry,
  tiffBlock,
  tkhd,
  u32be,
} from '../../tests/ui-support/boxes';
import { seededRandom } from '../../tests/ui-support/files';

const local = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime();

describe('isRawExtension', () => {
  it.each([
    ['NEF', true],
    ['nef', true],
    ['Cr3', true],
    ['kdc', true],
    ['jpg', false],
    ['heic', false],
    ['', false],
  ])('%s → %s', (ext, raw) => {
    expect(isRawExtension(ext)).toBe(raw);
  });

  it('lists 22 lower-case extensions', () => {
    expect(RAW_EXTENSIONS).toHaveLength(22);
    expect(RAW_EXTENSIONS.every((e) => e === e.toLowerCase())).toBe(true);
  });
});

describe('parseDateStamp', () => {
  it.each([
    ['2023:05:01 10:00:00', local(2023, 5, 1, 10)],
    ['prefix 2023-05-01T07:08:09 suffix', local(2023, 5, 1, 7, 8, 9)],
    ['2021-02-30 10:00:00', local(2021, 3, 2, 10)],
    ['2021:13:01 00:00:00', local(2022, 1, 1)],
    ['2021:03:00 12:00:00', local(2021, 2, 28, 12)],
    ['2021:01:01 24:00:60', local(2021, 1, 2, 0, 1)],
    ['0050:06:15 08:00:00', local(1950, 6, 15, 8)],
  ])('%s', (text, expected) => {
    expect(parseDateStamp(text)?.getTime()).toBe(expected);
  });

  it.each(['', 'no date here', '2023:05:01', '2023/05/01 10:00:00', '0000:00:00 00:00:00'])('%j gives none', (text) => {
    expect(parseDateStamp(text)).toBeNull();
  });
});

describe('readRawCaptureDate', () => {
  it('tries CMT boxes in order, tags within a box', () => {
    const cr3 = cr3Like(
      tiffBlock([asciiEntry(306, '2023:05:01 10:00:00')]),
      tiffBlock([asciiEntry(36867, '2023:05:01 09:59:58')]),
    );
    expect(readRawCaptureDate(cr3)?.getTime()).toBe(local(2023, 5, 1, 10));
  });

  it('prefers DateTimeOriginal from the EXIF sub-directory over DateTime, in both byte orders', () => {
    for (const le of [false, true]) {
      const block = tiffBlock(
        [asciiEntry(306, '2020:01:01 00:00:00')],
        [asciiEntry(36868, '2020:02:02 02:02:02'), asciiEntry(36867, '2020:03:03 03:03:03')],
        le,
      );
      expect(readRawCaptureDate(cr3Like(block))?.getTime()).toBe(local(2020, 3, 3, 3, 3, 3));
    }
  });

  it('skips a box whose tags hold no date and moves on', () => {
    const cr3 = cr3Like(tiffBlock([asciiEntry(306, 'not a date')]), tiffBlock([asciiEntry(36868, '2019:09:09 09:09:09')]));
    expect(readRawCaptureDate(cr3)?.getTime()).toBe(local(2019, 9, 9, 9, 9, 9));
  });

  it('votes over date strings of a TIFF-based RAW: most frequent wins, earliest breaks a tie', () => {
    const a = '2022:07:14 08:30:00';
    const b = '2022:07:15 09:00:00';
    const file = (...stamps: string[]) => concat(ascii('MM\0*'), ...stamps.map((s) => concat(new Uint8Array(37), ascii(s))));
    expect(readRawCaptureDate(file(b, a, a, a))?.getTime()).toBe(local(2022, 7, 14, 8, 30));
    expect(readRawCaptureDate(file(a, b, b, a))?.getTime()).toBe(local(2022, 7, 14, 8, 30));
    expect(readRawCaptureDate(file(b, a, a, b))?.getTime()).toBe(local(2022, 7, 15, 9));
  });

  it('looks for date strings only in the first 4 MiB', () => {
    const late = '2024:01:01 01:01:01';
    const early = '2021:06:06 06:06:06';
    const bytes = new Uint8Array(DATE_SCAN_LIMIT + 4096);
    bytes.set(ascii(late), DATE_SCAN_LIMIT + 10);
    expect(readRawCaptureDate(bytes)).toBeNull();
    bytes.set(ascii(late), DATE_SCAN_LIMIT + 100);
    bytes.set(ascii(early), 1000);
    // A stamp across the 512 KiB slice boundary still counts.
    bytes.set(ascii(late), 512 * 1024 - 5);
    expect(readRawCaptureDate(bytes)?.getTime()).toBe(local(2021, 6, 6, 6, 6, 6));
  });

  it('answers none for bytes without boxes or stamps', () => {
    expect(readRawCaptureDate(new Uint8Array(0))).toBeNull();
    expect(readRawCaptureDate(ascii('1999:01:01 00:00:00 only a 19xx stamp'))).toBeNull();
  });
});

describe('TIFF directories', () => {
  it('skips values past the block or over 1,024 bytes, keeps a later duplicate tag', () => {
    const big = asciiEntry(270, 'x'.repeat(2000));
    const block = tiffBlock([asciiEntry(306, '2001:01:01 00:00:00'), big, asciiEntry(306, '  2002:02:02 00:00:00  ')]);
    const tags = readTiffTextTags(block);
    expect(tags.get(306)).toBe('2002:02:02 00:00:00');
    expect(tags.has(270)).toBe(false);
    // Cut the block before the out-of-line values: the directory remains, its values do not.
    expect(readTiffTextTags(block.subarray(0, 8 + 2 + 36 + 4)).size).toBe(0);
  });

  it('survives sub-directories that point at themselves', () => {
    // IFD0 at 8 with 2000 entries, each a 34665 link back to IFD0.
    const n = 2000;
    const b = new Uint8Array(8 + 2 + 12 * n + 4);
    const dv = new DataView(b.buffer);
    b.set(ascii('MM'), 0);
    dv.setUint16(2, 42);
    dv.setUint32(4, 8);
    dv.setUint16(8, n);
    for (let k = 0; k < n; k++) {
      const at = 10 + 12 * k;
      dv.setUint16(at, 34665);
      dv.setUint16(at + 2, 4);
      dv.setUint32(at + 4, 1);
      dv.setUint32(at + 8, 8);
    }
    // Without a guard against revisits this walk would not finish.
    expect(readRawCaptureDate(cr3Like(b))).toBeNull();
  });
});

describe('readCr3Orientation', () => {
  it.each([
    ['a SHORT in the first box', [tiffBlock([shortEntry(274, 6)])], 6],
    ['a LONG, little-endian', [tiffBlock([longEntry(274, 8, true)], undefined, true)], 8],
    ['an out-of-range value, then a valid one in the next box', [tiffBlock([shortEntry(274, 9)]), tiffBlock([shortEntry(274, 3)])], 3],
    ['no orientation tag', [tiffBlock([asciiEntry(306, '2020:01:01 00:00:00')])], 1],
    ['no boxes at all', [], 1],
  ])('%s', (_label, blocks, expected) => {
    expect(readCr3Orientation(cr3Like(...(blocks as Uint8Array[])))).toBe(expected);
  });
});

describe('readMp4TrackHeader', () => {
  const ftyp = box('ftyp', ascii('isom'), u32be(512));

  it('reads a version 1 header with a 90° matrix', () => {
    const file = concat(ftyp, movie(tkhd(1, ROT90, 1920, 1080)), box('mdat', new Uint8Array(32)));
    expect(readMp4TrackHeader(file)).toEqual({ width: 1920, height: 1080, rotation: 90 });
  });

  it.each([
    ['identity', IDENTITY, 0],
    ['180°', ROT180, 180],
    ['270°', ROT270, 270],
    ['a scaled 90° matrix', [0, 2 * FX, 0, -FX, 0, 0, 0, 0, 0x40000000], 0],
  ])('version 0, %s → %i', (_label, matrix, rotation) => {
    const header = readMp4TrackHeader(concat(ftyp, movie(tkhd(0, matrix as number[], 640.5, 360))));
    expect(header).toEqual({ width: 640.5, height: 360, rotation });
  });

  it('takes the first track header in file order', () => {
    const moov = box('moov', box('trak', tkhd(0, IDENTITY, 0, 0)), box('trak', tkhd(0, ROT90, 1080, 1920)));
    expect(trackRotation(concat(ftyp, moov))).toBe(0);
  });

  it('handles 64-bit and run-to-end sizes', () => {
    expect(trackRotation(concat(box64('mdat', new Uint8Array(20)), movie(tkhd(0, ROT180, 1, 1))))).toBe(180);
    const openEnded = concat(ftyp, boxWithSize(0, 'moov', box('trak', tkhd(0, ROT270, 1, 1))));
    expect(trackRotation(openEnded)).toBe(270);
  });

  it.each([
    ['a box of declared size 4', concat(ftyp, boxWithSize(4, 'free'), movie(tkhd(0, ROT90, 1, 1)))],
    ['a box that runs past the data', concat(ftyp, boxWithSize(1 << 20, 'mdat', new Uint8Array(16)), movie(tkhd(0, ROT90, 1, 1)))],
    ['a 64-bit size cut off by the end', concat(ftyp, u32be(1), ascii('mdat'), u32be(0))],
    ['a track header too short for its matrix', concat(ftyp, box('moov', box('trak', box('tkhd', new Uint8Array(60)))))],
    ['a header only inside an unknown box', concat(ftyp, box('udta', box('trak', tkhd(0, ROT90, 1, 1))))],
  ])('%s answers none', (_label, bytes) => {
    expect(readMp4TrackHeader(bytes)).toBeNull();
    expect(trackRotation(bytes)).toBeNull();
  });

  it('a broken box inside a container ends only that level', () => {
    const moov = box('moov', box('trak', boxWithSize(4, 'mdia')), box('trak', tkhd(0, ROT90, 10, 20)));
    expect(readMp4TrackHeader(concat(ftyp, moov))).toEqual({ width: 10, height: 20, rotation: 90 });
  });
});

describe('CMT box walk', () => {
  it('finds CMT boxes at any depth below five, in file order, and not inside mdat', () => {
    let nested = box('CMT3', new Uint8Array(4));
    for (let i = 0; i < 4; i++) nested = box('abcd', nested);
    const bytes = concat(box('CMT1'), box('mdat', box('CMT9')), nested, box('CMT2'));
    expect(walkIsoBoxes(bytes).map((b) => b.type)).toEqual(['CMT1', 'CMT3', 'CMT2']);
    let tooDeep = box('CMT4');
    for (let i = 0; i < 6; i++) tooDeep = box('abcd', tooDeep);
    expect(walkIsoBoxes(tooDeep)).toEqual([]);
  });
});

// ---- never throws ----------------------------------------------------------

function mutate(base: Uint8Array, rand: () => number): Uint8Array {
  const b = Uint8Array.from(base);
  const op = Math.floor(rand() * 4);
  if (op === 0) return b.subarray(0, Math.floor(rand() * b.length));
  const flips = 1 + Math.floor(rand() * 8);
  for (let i = 0; i < flips; i++) {
    const at = Math.floor(rand() * b.length);
    if (op === 1) b[at] = Math.floor(rand() * 256);
    else if (op === 2) b[at] = [0, 1, 0xff, 8, 16][Math.floor(rand() * 5)];
    else b[at] ^= 1 << Math.floor(rand() * 8);
  }
  return b;
}

describe('readers on hostile bytes', () => {
  const seeds: Uint8Array[] = [
    cr3Like(tiffBlock([asciiEntry(306, '2023:05:01 10:00:00'), shortEntry(274, 6)], [asciiEntry(36867, '2023:05:01 09:59:58')])),
    cr3Like(tiffBlock([longEntry(274, 8, true)], [asciiEntry(36868, '2020:01:01 00:00:00')], true)),
    concat(box('ftyp', ascii('isom')), movie(tkhd(1, ROT90, 1920, 1080)), box64('mdat', new Uint8Array(40))),
    concat(ascii('II*\0'), u32be(8), ascii('2022:07:14 08:30:00 2022-07-15T09:00:00')),
  ];

  it('never throw and answer within range on random and mutated input', () => {
    const rand = seededRandom(20240912);
    for (let round = 0; round < 3000; round++) {
      let bytes: Uint8Array;
      if (round % 3 === 0) {
        bytes = new Uint8Array(Math.floor(rand() * 600));
        for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(rand() * 256);
      } else {
        bytes = mutate(seeds[round % seeds.length], rand);
      }
      const date = readRawCaptureDate(bytes);
      expect(date === null || !Number.isNaN(date.getTime())).toBe(true);
      const o = readCr3Orientation(bytes);
      expect(o >= 1 && o <= 8).toBe(true);
      const header = readMp4TrackHeader(bytes);
      if (header) {
        expect([0, 90, 180, 270]).toContain(header.rotation);
        expect(header.width).toBeGreaterThanOrEqual(0);
      }
      expect([null, 0, 90, 180, 270]).toContain(trackRotation(bytes));
      for (const b of walkIsoBoxes(bytes)) expect(b.start <= b.end && b.end <= bytes.length).toBe(true);
    }
  });

  it('readVideoRotation answers 0, 90, 180 or 270 for mutated files and closes each', async () => {
    const rand = seededRandom(7);
    for (let round = 0; round < 300; round++) {
      const { files, log } = memoryFiles(mutate(seeds[2], rand));
      expect([0, 90, 180, 270]).toContain(await readVideoRotation('/v.mp4', files));
      expect(log.closed).toBe(log.opened);
    }
  });

  it('take non-arrays without throwing', () => {
    const junk = [undefined, null, 'text', 42, {}] as unknown as Uint8Array[];
    for (const j of junk) {
      expect(readRawCaptureDate(j)).toBeNull();
      expect(readCr3Orientation(j)).toBe(1);
      expect(readMp4TrackHeader(j)).toBeNull();
    }
  });
});

// ---- readVideoRotation over a fake file -------------------------------------

interface FakeLog {
  opened: number;
  closed: number;
  bytesRead: number;
}

function memoryFiles(data: Uint8Array, faults: { read?: boolean; stat?: boolean; close?: boolean; open?: boolean } = {}) {
  const log: FakeLog = { opened: 0, closed: 0, bytesRead: 0 };
  const files: MediaFiles = {
    async open() {
      if (faults.open) throw 'open failed';
      log.opened++;
      let pos = 0;
      const handle: MediaFileHandle = {
        async read(length) {
          if (faults.read) throw new Error('read failed');
          // Hand out short reads to exercise the refill loop.
          const n = Math.min(length, 3 * 1024 * 1024, data.length - Math.min(pos, data.length));
          const out = data.slice(pos, pos + n);
          pos += n;
          log.bytesRead += n;
          return out;
        },
        async seek(offset) {
          pos = offset;
          return pos;
        },
        async stat() {
          if (faults.stat) throw 'stat failed';
          return { size: data.length };
        },
        async close() {
          log.closed++;
          if (faults.close) throw 'close failed';
        },
      };
      return handle;
    },
    async readFile() {
      return data;
    },
    async stat() {
      return { size: data.length, mtime: null, birthtime: null };
    },
  };
  return { files, log };
}

describe('readVideoRotation', () => {
  const MiB = 1024 * 1024;
  const ftyp = box('ftyp', ascii('isom'));
  const bigMdat = (n: number) => concat(u32be(8 + n), ascii('mdat'), new Uint8Array(n));

  it.each([
    ['moov at the head', () => concat(ftyp, movie(tkhd(0, ROT90, 1080, 1920)), bigMdat(10 * MiB)), 90],
    ['moov after a 10 MiB mdat', () => concat(ftyp, bigMdat(10 * MiB), movie(tkhd(0, ROT270, 1080, 1920))), 270],
    ['moov after a 64-bit mdat', () => concat(ftyp, box64('mdat', new Uint8Array(9 * MiB)), movie(tkhd(1, ROT180, 1, 1))), 180],
    ['a small file without a header', () => concat(ftyp, box('free', new Uint8Array(100))), 0],
    ['a large file without a header', () => concat(ftyp, bigMdat(9 * MiB)), 0],
    ['an empty file', () => new Uint8Array(0), 0],
  ])('%s: right rotation, at most 8 MiB read, closed', async (_label, make, expected) => {
    const { files, log } = memoryFiles(make());
    expect(await readVideoRotation('/v.mp4', files)).toBe(expected);
    expect(log.bytesRead).toBeLessThanOrEqual(2 * VIDEO_PROBE_BYTES + 64 * 16);
    expect([log.opened, log.closed]).toEqual([1, 1]);
  });

  it('falls back to the last 4 MiB when the top-level walk breaks', async () => {
    // A corrupt mdat size hides the moov from the walk of box headers.
    const moov = movie(tkhd(0, ROT90, 1, 1));
    const before = concat(ftyp, boxWithSize(3, 'mdat'), new Uint8Array(6 * MiB));
    const atTail = concat(before, moov, new Uint8Array(VIDEO_PROBE_BYTES - moov.length));
    expect(await readVideoRotation('/v.mp4', memoryFiles(atTail).files)).toBe(90);
    const offTail = concat(before, new Uint8Array(100), moov, new Uint8Array(VIDEO_PROBE_BYTES - moov.length - 50));
    expect(await readVideoRotation('/v.mp4', memoryFiles(offTail).files)).toBe(0);
  });

  it.each([
    ['read fails', { read: true }],
    ['stat fails', { stat: true }],
    ['close fails', { close: true }],
  ])('answers 0 and closes the file when %s', async (_label, faults) => {
    const { files, log } = memoryFiles(concat(ftyp, bigMdat(100)), faults);
    expect(await readVideoRotation('/v.mp4', files)).toBe(0);
    expect(log.closed).toBe(1);
  });

  it('answers 0 when the file cannot be opened', async () => {
    const { files } = memoryFiles(new Uint8Array(0), { open: true });
    expect(await readVideoRotation('/missing.mp4', files)).toBe(0);
  });
});
