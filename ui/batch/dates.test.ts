import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { copyFileSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { formatDate, isoDate, readExifDate, resolveFileDate, toDate, DATE_FORMATS } from './dates';
import { hasTool, nodeFiles, run, tempDir } from '../../tests/ui-support/files';
import { asciiEntry, concat, cr3Like, tiffBlock } from '../../tests/ui-support/boxes';
import type { MediaFiles } from '../extract/media';

const local = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime();

describe('formatDate and isoDate', () => {
  const day = new Date(2024, 8, 12, 23, 59);
  it.each([
    ['YYYYMMDD', '20240912'],
    ['YYYY-MM-DD', '2024-09-12'],
    ['YYYYMM', '202409'],
    ['YYYY-MM', '2024-09'],
    ['YYYY', '2024'],
    ['DD.MM.YYYY', ''],
  ])('%s → %j', (format, expected) => {
    expect(formatDate(day, format)).toBe(expected);
  });

  it('gives a date for every format it offers, each its own, and pads months and days', () => {
    const shown = DATE_FORMATS.map((f) => formatDate(day, f));
    expect(shown.every((t) => t.length > 0)).toBe(true);
    expect(new Set(shown).size).toBe(DATE_FORMATS.length);
    expect(isoDate(new Date(2024, 0, 5))).toBe('2024-01-05');
    expect(formatDate(new Date(NaN), 'YYYY')).toBe('');
  });
});

describe('toDate', () => {
  const instant = local(2024, 9, 12, 8, 30, 15);
  it.each<[string, unknown, number | null]>([
    ['a valid date', new Date(instant), instant],
    ['an invalid date', new Date(NaN), null],
    ['epoch seconds', instant / 1000, instant],
    ['epoch milliseconds', instant, instant],
    ['10^12 exactly, as seconds', 1e12, 1e15],
    ['a day text with ":"', '2024:09:12 08:30:15', local(2024, 9, 12)],
    ['a day text with "-"', '2024-09-12', local(2024, 9, 12)],
    ['a day that carries', '2021-02-30', local(2021, 3, 2)],
    ['the unset EXIF date', '0000:00:00 00:00:00', null],
    ['a general date text', 'Thu, 12 Sep 2024 00:00:00 GMT', Date.UTC(2024, 8, 12)],
    ['junk text', 'yesterday-ish', null],
    ['NaN', NaN, null],
    ['null', null, null],
    ['an object', { year: 2024 }, null],
  ])('%s', (_label, value, expected) => {
    expect(toDate(value)?.getTime() ?? null).toBe(expected);
  });

  it('keeps a two-digit year of a day text as written', () => {
    expect(toDate('0050-06-15')?.getFullYear()).toBe(50);
  });
});

// ---- capture dates of real files ------------------------------------------

const TOOLS = hasTool('ffmpeg') && hasTool('exiftool', '-ver');
if (!TOOLS) console.warn('dates.test: ffmpeg or exiftool is missing; capture-date fixture tests are skipped');

describe.skipIf(!TOOLS)('resolveFileDate on real files (ffmpeg, exiftool)', () => {
  let dir = '';
  const at = (name: string) => join(dir, name);
  const ffmpeg = (...args: string[]) => run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
  const exiftool = (...args: string[]) => run('exiftool', ['-q', '-overwrite_original', ...args]);
  const still = (name: string) => {
    ffmpeg('-f', 'lavfi', '-i', 'color=c=red:s=64x48', '-frames:v', '1', at(name));
    return at(name);
  };

  beforeAll(() => {
    dir = tempDir('dates');
  });
  afterAll(() => {
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('takes DateTimeOriginal with its time from a JPEG that also carries GPS', async () => {
    const path = still('gps.jpg');
    exiftool('-DateTimeOriginal=2023:05:01 09:59:58', '-CreateDate=2023:05:02 10:00:00', '-GPSLatitude=30.25', '-GPSLatitudeRef=N', '-GPSLongitude=120.15', '-GPSLongitudeRef=E', path);
    const files = nodeFiles();
    expect((await resolveFileDate(path, files))?.getTime()).toBe(local(2023, 5, 1, 9, 59, 58));
    expect(files.counters.wholeReads).toBe(0);
    expect(files.counters.closed).toBe(files.counters.opened);
  });

  it.each(['tif', 'png'])('reads DateTimeOriginal of a %s file', async (ext) => {
    const path = still(`original.${ext}`);
    exiftool('-DateTimeOriginal=2021:11:11 11:11:11', path);
    expect((await resolveFileDate(path, nodeFiles()))?.getTime()).toBe(local(2021, 11, 11, 11, 11, 11));
  });

  it('falls back to CreateDate, also in a TIFF', async () => {
    const jpg = still('created.jpg');
    exiftool('-CreateDate=2020:02:29 12:00:00', jpg);
    expect((await resolveFileDate(jpg, nodeFiles()))?.getTime()).toBe(local(2020, 2, 29, 12));
    const tif = still('created.tif');
    exiftool('-CreateDate=2019:12:31 23:59:59', tif);
    expect((await resolveFileDate(tif, nodeFiles()))?.getTime()).toBe(local(2019, 12, 31, 23, 59, 59));
  });

  it('finds EXIF that sits past the first chunks without reading the whole file', async () => {
    const path = still('deep.jpg');
    exiftool('-DateTimeOriginal=2018:08:08 08:08:08', path);
    const jpg = readFileSync(path);
    // Two 60 KiB comment segments before the EXIF segment, 6 MiB of trailing bytes after the image.
    const comment = () => {
      const seg = new Uint8Array(4 + 60 * 1024).fill(0x20);
      seg.set([0xff, 0xfe, (seg.length - 2) >> 8, (seg.length - 2) & 0xff]);
      return seg;
    };
    const padded = concat(jpg.subarray(0, 2), comment(), comment(), jpg.subarray(2), new Uint8Array(6 * 1024 * 1024));
    writeFileSync(path, padded);
    const files = nodeFiles();
    expect((await resolveFileDate(path, files))?.getTime()).toBe(local(2018, 8, 8, 8, 8, 8));
    expect(files.counters.bytesRead).toBeLessThan(1024 * 1024);
  });

  it('uses the RAW reader first: the date vote of a TIFF-based RAW', async () => {
    const tif = still('raw.tif');
    exiftool('-DateTimeOriginal=2022:07:14 08:30:00', '-CreateDate=2022:07:14 08:30:00', '-ModifyDate=2022:07:15 09:00:00', tif);
    const nef = at('DSC_0001.NEF');
    copyFileSync(tif, nef);
    const files = nodeFiles();
    expect((await resolveFileDate(nef, files))?.getTime()).toBe(local(2022, 7, 14, 8, 30));
    expect(files.counters.wholeReads).toBe(1);
  });

  it('reads a CR3 date from its CMT boxes', async () => {
    const path = at('IMG_0001.CR3');
    writeFileSync(path, cr3Like(tiffBlock([asciiEntry(306, '2023:05:01 10:00:00')]), tiffBlock([asciiEntry(36867, '2023:05:01 09:59:58')])));
    expect((await resolveFileDate(path, nodeFiles()))?.getTime()).toBe(local(2023, 5, 1, 10));
  });

  it('dates a large video by its file times, reading only a small head of it', async () => {
    const path = at('clip.mov');
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-t', '2.4', '-c:v', 'rawvideo', '-pix_fmt', 'uyvy422', '-f', 'mov', path);
    const mtime = new Date(2017, 3, 3, 3, 3, 3);
    utimesSync(path, mtime, mtime);
    const files = nodeFiles();
    const date = await resolveFileDate(path, files);
    const info = await files.stat(path);
    expect(date?.getTime()).toBe((info.birthtime ?? info.mtime)?.getTime());
    expect(files.counters.bytesRead).toBeLessThan(512 * 1024);
    expect(files.counters.wholeReads).toBe(0);
    expect(files.counters.closed).toBe(files.counters.opened);
  });

  // Copying a video changes its file times; its own metadata keeps when it was made.
  const FILE_TIME = new Date(2019, 1, 2, 3, 4, 5);
  it.each<[string, string, string[], number | 'file']>([
    ['MOV: QuickTime creation date with its zone, before the movie header', 'qt.mov',
      ['-metadata', 'creation_time=2024-01-01T00:00:00Z', '-movflags', 'use_metadata_tags', '-metadata', 'com.apple.quicktime.creationdate=2023-05-01T10:00:00+0800'],
      Date.UTC(2023, 4, 1, 2)],
    ['MP4 with its index first: QuickTime creation date west of UTC', 'qt.mp4',
      ['-movflags', '+faststart+use_metadata_tags', '-metadata', 'com.apple.quicktime.creationdate=2022-12-31T20:30:00-0500'],
      Date.UTC(2023, 0, 1, 1, 30)],
    ['MOV: the movie header creation time, which is UTC', 'header.mov', ['-metadata', 'creation_time=2022-03-04T05:06:07Z'], Date.UTC(2022, 2, 4, 5, 6, 7)],
    ['MP4 with its index last: the movie header creation time', 'header.mp4', ['-metadata', 'creation_time=2021-11-12T13:14:15Z'], Date.UTC(2021, 10, 12, 13, 14, 15)],
    ['MOV: the user-data date', 'day.mov', ['-metadata', 'date=2021-07-08T09:10:11+0200'], Date.UTC(2021, 6, 8, 7, 10, 11)],
    ['MP4: the item-list date', 'day.mp4', ['-metadata', 'date=2021-07-08T09:10:11+0200'], Date.UTC(2021, 6, 8, 7, 10, 11)],
    ['a header time before 2000 is an unset clock', 'old.mp4', ['-metadata', 'creation_time=1995-06-01T00:00:00Z'], 'file'],
    ['no time at all (header zero)', 'none.mp4', [], 'file'],
  ])('%s', async (_name, file, args, want) => {
    const path = at(file);
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=5', '-t', '0.4', '-c:v', 'mpeg4', ...args, path);
    utimesSync(path, FILE_TIME, FILE_TIME);
    const files = nodeFiles();
    const date = await resolveFileDate(path, files);
    const info = await files.stat(path);
    expect(date?.getTime()).toBe(want === 'file' ? (info.birthtime ?? info.mtime)?.getTime() : want);
    expect(files.counters.wholeReads).toBe(0);
    expect(files.counters.closed).toBe(files.counters.opened);
  });

  it('prefers the birth time, then the modification time, when a file has no EXIF date', async () => {
    const path = still('plain.jpg');
    const birth = new Date(2015, 0, 1);
    const mtime = new Date(2016, 0, 1);
    const base = nodeFiles();
    const withTimes = (b: Date | null, m: Date | null): MediaFiles => ({ ...base, stat: async () => ({ size: 1, birthtime: b, mtime: m }) });
    expect((await resolveFileDate(path, withTimes(birth, mtime)))?.getTime()).toBe(birth.getTime());
    expect((await resolveFileDate(path, withTimes(null, mtime)))?.getTime()).toBe(mtime.getTime());
    expect(await resolveFileDate(path, withTimes(null, null))).toBeNull();
  });

  it('answers none for a missing file and never throws', async () => {
    expect(await resolveFileDate(at('missing.jpg'), nodeFiles())).toBeNull();
    await expect(readExifDate(at('missing.jpg'), nodeFiles())).rejects.toThrow(/^ENOENT: no such file/);
  });
});
