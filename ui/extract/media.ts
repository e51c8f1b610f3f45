// Small binary readers for metadata the general EXIF library does not reach:
// RAW capture dates (CR3 boxes, date strings in other RAW files), the CR3
// orientation and the first track header of MP4/MOV files.
// Every reader works on bytes in memory and never throws: bad data gives no answer.
import { ByteReader, bigEndian } from './bytes';
import { childBoxes, fileBoxes, type IsoBox } from './isoBoxes';
import { readSlice, shellFiles, type MediaFileHandle, type MediaFiles } from './fileAccess';

export const RAW_EXTENSIONS: readonly string[] = [
  'cr2', 'cr3', 'nef', 'nrw', 'arw', 'srf', 'sr2', 'dng', 'raw', 'raf', 'orf',
  'rw2', 'pef', 'srw', 'erf', 'mrw', 'mos', 'x3f', '3fr', 'fff', 'iiq', 'kdc',
];
const RAW_SET = new Set(RAW_EXTENSIONS);

/** How much of a RAW file the date-string vote looks at. */
export const DATE_SCAN_LIMIT = 4 * 1024 * 1024;
/** How much the video rotation reader reads from each end of a file. */
export const VIDEO_PROBE_BYTES = 4 * 1024 * 1024;
/** Text of the date vote is built in slices of this size. */
const DATE_SCAN_SLICE = 512 * 1024;
const BOX_DEPTH_LIMIT = 5;
const TIFF_DEPTH_LIMIT = 3;
const TIFF_VALUE_LIMIT = 1024;
/** Directory entries looked at per TIFF block; real blocks hold a few dozen. */
const TIFF_ENTRY_BUDGET = 4096;

export type Rotation = 0 | 90 | 180 | 270;

export interface TrackHeader {
  width: number;
  height: number;
  rotation: Rotation;
}

export type { IsoBox } from './isoBoxes';

export type { MediaFileHandle, MediaFileStat, MediaFiles } from './fileAccess';
export { readSlice, shellFiles } from './fileAccess';

// ---- extensions ------------------------------------------------------------

export function isRawExtension(ext: string): boolean {
  return typeof ext === 'string' && RAW_SET.has(ext.toLowerCase());
}

// ---- ISO boxes and TIFF directories ----------------------------------------

const NOT_ENTERED = new Set(['mdat', 'free', 'skip', 'wide']);

/** Collects every "CMT" + digit box, depth first in file order. */
export function walkIsoBoxes(bytes: Uint8Array, start = 0, end = bytes.length, depth = 0, out: IsoBox[] = []): IsoBox[] {
  const r = bigEndian(bytes);
  const walk = (from: number, to: number, level: number) => {
    for (const box of childBoxes(r, from, to)) {
      if (/^CMT[0-9]$/.test(box.type)) out.push(box);
      if (level < BOX_DEPTH_LIMIT && !NOT_ENTERED.has(box.type)) {
        walk(box.type === 'uuid' ? box.start + 16 : box.start, box.end, level + 1);
      }
    }
  };
  walk(start, end, depth);
  return out;
}

const TIFF_TYPE_SIZES: Record<number, number> = { 1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1, 9: 4, 10: 8 };

interface TiffEntry {
  tag: number;
  type: number;
  count: number;
  /** Absolute position of the value. */
  at: number;
}

/** Walks the first TIFF directory of [s, e) and its EXIF sub-directories. */
function walkTiff(bytes: Uint8Array, s: number, e: number, visit: (entry: TiffEntry, r: ByteReader) => void): void {
  e = Math.min(e, bytes.length);
  if (e - s < 8) return;
  const le = bytes[s] === 0x49 && bytes[s + 1] === 0x49;
  const be = bytes[s] === 0x4d && bytes[s + 1] === 0x4d;
  if (!le && !be) return;
  const r = new ByteReader(bytes, le);
  if (r.u16(s + 2) !== 42) return;

  // A hostile block may point sub-directories at themselves or at each other.
  const seen = new Set<number>();
  let budget = TIFF_ENTRY_BUDGET;
  const readDir = (dir: number, depth: number) => {
    if (dir < s || dir + 2 > e || seen.has(dir)) return;
    seen.add(dir);
    const count = r.u16(dir);
    for (let k = 0; k < count; k++) {
      if (--budget < 0) return;
      const entry = dir + 2 + k * 12;
      if (entry + 12 > e) return;
      const tag = r.u16(entry);
      const type = r.u16(entry + 2);
      const n = r.u32(entry + 4);
      const byteSize = (TIFF_TYPE_SIZES[type] ?? 1) * n;
      const at = byteSize <= 4 ? entry + 8 : s + r.u32(entry + 8);
      if (byteSize > TIFF_VALUE_LIMIT || at + byteSize > e) continue;
      visit({ tag, type, count: n, at }, r);
      if (tag === 34665 && type === 4 && n >= 1 && depth < TIFF_DEPTH_LIMIT) {
        readDir(s + r.u32(at), depth + 1);
      }
    }
  };
  readDir(s + r.u32(s + 4), 0);
}

/** ASCII tags of a TIFF block: tag → trimmed text (a later entry replaces an earlier one). */
export function readTiffTextTags(bytes: Uint8Array, s = 0, e = bytes.length): Map<number, string> {
  const tags = new Map<number, string>();
  try {
    walkTiff(bytes, s, e, (entry) => {
      if (entry.type !== 2) return;
      let end = entry.at + entry.count;
      while (end > entry.at && bytes[end - 1] === 0) end--;
      let text = '';
      for (let i = entry.at; i < end; i++) text += String.fromCharCode(bytes[i]);
      tags.set(entry.tag, text.trim());
    });
  } catch {
    // malformed data: keep what was read
  }
  return tags;
}

/** Orientation tag (274) of a TIFF block, or null. */
export function readTiffOrientation(bytes: Uint8Array, s = 0, e = bytes.length): number | null {
  let found: number | null = null;
  try {
    walkTiff(bytes, s, e, (entry, r) => {
      if (entry.tag !== 274 || entry.count < 1) return;
      if (entry.type === 3) found = r.u16(entry.at);
      else if (entry.type === 4) found = r.u32(entry.at);
    });
  } catch {
    // malformed data: keep what was read
  }
  return found;
}

// ---- dates -----------------------------------------------------------------

const STAMP = /(\d{4})[:-](\d{2})[:-](\d{2})[ T](\d{2}):(\d{2}):(\d{2})/;
const VOTE_STAMP = /20\d\d[:-]\d\d[:-]\d\d[ T]\d\d:\d\d:\d\d/g;

/**
 * The first "YYYY:MM:DD hh:mm:ss" (":" or "-", space or "T") of the text as a
 * local date-time. Out-of-range fields carry into the next unit; years 0–99
 * are 1900–1999. The all-zero date, the EXIF mark for "not set", is no date.
 */
export function parseDateStamp(text: string): Date | null {
  if (typeof text !== 'string') return null;
  const m = STAMP.exec(text);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  if (y === 0 && mo === 0 && d === 0) return null;
  const date = new Date(y, mo - 1, d, h, mi, s);
  return Number.isNaN(date.getTime()) ? null : date;
}

function latin1(bytes: Uint8Array, start: number, end: number): string {
  let text = '';
  for (let i = start; i < end; i += 0x8000) {
    text += String.fromCharCode.apply(null, Array.from(bytes.subarray(i, Math.min(end, i + 0x8000))));
  }
  return text;
}

function voteDateStamp(bytes: Uint8Array): Date | null {
  const limit = Math.min(bytes.length, DATE_SCAN_LIMIT);
  const slices: string[] = [];
  for (let i = 0; i < limit; i += DATE_SCAN_SLICE) slices.push(latin1(bytes, i, Math.min(limit, i + DATE_SCAN_SLICE)));
  const text = slices.join('');
  // Map order is first-occurrence order, so the earliest text wins a tie.
  const counts = new Map<string, number>();
  for (const m of text.matchAll(VOTE_STAMP)) counts.set(m[0], (counts.get(m[0]) ?? 0) + 1);
  let best: string | null = null;
  let bestCount = 0;
  for (const [stamp, n] of counts) {
    if (n > bestCount) {
      best = stamp;
      bestCount = n;
    }
  }
  return best === null ? null : parseDateStamp(best);
}

const DATE_TAGS = [36867, 36868, 306];

/** Capture date of a RAW file's bytes, or null. */
export function readRawCaptureDate(bytes: Uint8Array): Date | null {
  if (!(bytes instanceof Uint8Array)) return null;
  try {
    for (const box of walkIsoBoxes(bytes)) {
      const tags = readTiffTextTags(bytes, box.start, box.end);
      for (const tag of DATE_TAGS) {
        const value = tags.get(tag);
        const date = value === undefined ? null : parseDateStamp(value);
        if (date) return date;
      }
    }
  } catch {
    // fall through to the date-string vote
  }
  try {
    return voteDateStamp(bytes);
  } catch {
    return null;
  }
}

/** Orientation (1–8) of a CR3 file's bytes; 1 when unknown. */
export function readCr3Orientation(bytes: Uint8Array): number {
  if (!(bytes instanceof Uint8Array)) return 1;
  try {
    for (const box of walkIsoBoxes(bytes)) {
      const o = readTiffOrientation(bytes, box.start, box.end);
      if (o !== null && o >= 1 && o <= 8) return o;
    }
  } catch {
    // unknown
  }
  return 1;
}

// ---- MP4/MOV track header --------------------------------------------------

const TRACK_CONTAINERS = new Set(['moov', 'trak', 'mdia', 'minf', 'stbl']);

function rotationOf(a: number, b: number, c: number, d: number): Rotation {
  if (a === 0 && b === 1 && c === -1 && d === 0) return 90;
  if (a === 0 && b === -1 && c === 1 && d === 0) return 270;
  if (a === -1 && b === 0 && c === 0 && d === -1) return 180;
  return 0;
}

function readTkhd(r: ByteReader, box: IsoBox): TrackHeader | null {
  if (box.start >= box.end) return null;
  const matrix = box.start + (r.u8(box.start) === 1 ? 4 + 48 : 4 + 36);
  if (matrix + 44 > box.end) return null;
  const m = (k: number) => r.i32(matrix + k * 4) / 65536;
  return {
    width: r.u32(matrix + 36) / 65536,
    height: r.u32(matrix + 40) / 65536,
    rotation: rotationOf(m(0), m(1), m(3), m(4)),
  };
}

function searchTrackHeader(r: ByteReader, start: number, end: number, depth: number, accept: (h: TrackHeader | null) => boolean = () => true): TrackHeader | null {
  for (const box of childBoxes(r, start, end)) {
    if (box.type === 'tkhd') {
      const header = readTkhd(r, box);
      if (accept(header)) return header;
      continue;
    }
    if (TRACK_CONTAINERS.has(box.type) && depth < BOX_DEPTH_LIMIT) {
      const found = searchTrackHeader(r, box.start, box.end, depth + 1, accept);
      if (found) return found;
    }
  }
  return null;
}

/**
 * The first track header with a picture size, in file order: an audio track
 * written first is passed over. `start` and `end` bound the boxes looked at
 * (the payload of a movie box, say).
 */
export function readMp4VideoTrackHeader(bytes: Uint8Array, start = 0, end = bytes.length): TrackHeader | null {
  if (!(bytes instanceof Uint8Array)) return null;
  try {
    return searchTrackHeader(bigEndian(bytes), start, end, 0, (h) => !!h && h.width > 0 && h.height > 0);
  } catch {
    return null;
  }
}

/** The first track header in file order, or null. */
export function readMp4TrackHeader(bytes: Uint8Array): TrackHeader | null {
  if (!(bytes instanceof Uint8Array)) return null;
  try {
    return searchTrackHeader(bigEndian(bytes), 0, bytes.length, 0);
  } catch {
    return null;
  }
}

export function trackRotation(bytes: Uint8Array): Rotation | null {
  const header = readMp4TrackHeader(bytes);
  return header ? header.rotation : null;
}

/**
 * Offset of the first top-level box of the given type, walking box headers
 * from the file start (the head slice serves where it reaches).
 */
export async function findTopLevelBox(handle: MediaFileHandle, size: number, type: string, head?: Uint8Array): Promise<IsoBox | null> {
  for await (const box of fileBoxes(handle, 0, size, head)) if (box.type === type) return box;
  return null;
}

/**
 * The first track header of a video (null when unknown). Reads the first
 * 4 MiB, then 4 MiB from the "moov" box found by walking the top-level box
 * headers (moov after a large mdat), or the last 4 MiB when the walk finds
 * none. The file is always closed.
 */
export async function readVideoTrackHeader(path: string, files: MediaFiles = shellFiles): Promise<TrackHeader | null> {
  let handle: MediaFileHandle | undefined;
  try {
    handle = await files.open(path);
    const size = Number((await handle.stat()).size);
    if (!Number.isFinite(size) || size <= 0) return null;
    const head = await readSlice(handle, 0, Math.min(VIDEO_PROBE_BYTES, size));
    const fromHead = readMp4TrackHeader(head);
    if (fromHead !== null) return fromHead;
    if (size <= VIDEO_PROBE_BYTES) return null;
    const moov = await findTopLevelBox(handle, size, 'moov', head);
    const start = moov?.at ?? size - VIDEO_PROBE_BYTES;
    const slice = await readSlice(handle, start, Math.min(VIDEO_PROBE_BYTES, size - start));
    return readMp4TrackHeader(slice);
  } catch {
    return null;
  } finally {
    if (handle) {
      try {
        await handle.close();
      } catch {
        // nothing more to do with it
      }
    }
  }
}

/** Rotation of a video's first track: 0, 90, 180 or 270 (0 when unknown). */
export async function readVideoRotation(path: string, files: MediaFiles = shellFiles): Promise<Rotation> {
  const header = await readVideoTrackHeader(path, files);
  return header ? header.rotation : 0;
}

// ---- MP4/MOV creation date -------------------------------------------------

/** Seconds from 1904-01-01 (the movie header's epoch) to 1970-01-01, both UTC. */
const MOVIE_EPOCH_OFFSET = 2082844800;
/** Movie-header times before this are unset clocks, not capture times. */
const EARLIEST_MOVIE_TIME = Date.UTC(2000, 0, 1);
/** A metadata box larger than this is not read (real ones hold a few hundred bytes). */
const MOVIE_META_LIMIT = 1024 * 1024;
const CREATION_DATE_KEY = 'com.apple.quicktime.creationdate';

const QT_DATE = /^\s*(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2}))?(?:\.\d+)?\s*(Z|[+-]\d{2}:?\d{2})?/;

/**
 * A QuickTime date text ("2023-05-01T10:00:00+0800"): with a zone it is that
 * instant; without one it is a local time, as EXIF dates are.
 */
export function parseQuickTimeDate(text: string): Date | null {
  const m = QT_DATE.exec(text);
  if (!m) return null;
  const [y, mo, d, h, mi] = m.slice(1, 6).map(Number);
  const s = Number(m[6] ?? 0);
  const zone = m[7];
  let date: Date;
  if (zone === undefined) {
    date = new Date(y, mo - 1, d, h, mi, s);
  } else {
    const digits = zone === 'Z' ? '0000' : zone.slice(1).replace(':', '');
    const offset = (Number(digits.slice(0, 2)) * 60 + Number(digits.slice(2, 4))) * (zone[0] === '-' ? -1 : 1);
    date = new Date(Date.UTC(y, mo - 1, d, h, mi, s) - offset * 60000);
  }
  return Number.isNaN(date.getTime()) || y === 0 ? null : date;
}

/** Children of a "meta" box, which is a full box in MP4 and a plain one in QuickTime. */
function metaChildren(r: ByteReader, meta: IsoBox): IsoBox[] {
  const plain = childBoxes(r, meta.start, meta.end);
  if (plain.some((b) => b.type === 'hdlr' || b.type === 'keys' || b.type === 'ilst')) return plain;
  return childBoxes(r, meta.start + 4, meta.end);
}

/** UTF-8 text of the first "data" box of an item list entry. */
function itemText(r: ByteReader, item: IsoBox): string | null {
  const data = childBoxes(r, item.start, item.end).find((b) => b.type === 'data');
  if (!data || data.end - data.start < 8) return null;
  return new TextDecoder().decode(r.bytes.subarray(data.start + 8, data.end));
}

/** The creation date under "keys" + "ilst" (com.apple.quicktime.creationdate), or ©day. */
function metaDate(r: ByteReader, meta: IsoBox): Date | null {
  const children = metaChildren(r, meta);
  const keys = children.find((b) => b.type === 'keys');
  const ilst = children.find((b) => b.type === 'ilst');
  if (!ilst) return null;
  const items = childBoxes(r, ilst.start, ilst.end);
  if (keys && keys.end - keys.start >= 8) {
    const count = r.u32(keys.start + 4);
    let p = keys.start + 8;
    for (let k = 1; k <= count && p + 8 <= keys.end; k++) {
      const size = r.u32(p);
      if (size < 8 || p + size > keys.end) break;
      const name = new TextDecoder().decode(r.bytes.subarray(p + 8, p + size));
      if (name === CREATION_DATE_KEY) {
        // Item types are the 1-based key index as a big-endian number.
        const item = items.find((b) => r.u32(b.at + 4) === k);
        const text = item ? itemText(r, item) : null;
        const date = text ? parseQuickTimeDate(text) : null;
        if (date) return date;
      }
      p += size;
    }
  }
  const day = items.find((b) => b.type === '\u00a9day');
  const text = day ? itemText(r, day) : null;
  return text ? parseQuickTimeDate(text) : null;
}

/** QuickTime user data: ©day as a text record (size, language, text), or an iTunes-style meta inside. */
function userDataDate(r: ByteReader, udta: IsoBox): Date | null {
  for (const b of childBoxes(r, udta.start, udta.end)) {
    if (b.type === '\u00a9day' && b.end - b.start >= 4) {
      const len = r.u16(b.start);
      const end = Math.min(b.end, b.start + 4 + len);
      const date = parseQuickTimeDate(new TextDecoder().decode(r.bytes.subarray(b.start + 4, end)));
      if (date) return date;
    }
    if (b.type === 'meta') {
      const date = metaDate(r, b);
      if (date) return date;
    }
  }
  return null;
}

/** The movie header's creation time (UTC); none when zero or before 2000. */
function movieHeaderDate(r: ByteReader, mvhd: IsoBox): Date | null {
  const v1 = r.u8(mvhd.start) === 1;
  if (mvhd.end - mvhd.start < (v1 ? 12 : 8)) return null;
  const seconds = v1 ? r.u64(mvhd.start + 4) : r.u32(mvhd.start + 4);
  if (seconds === 0) return null;
  const ms = (seconds - MOVIE_EPOCH_OFFSET) * 1000;
  if (!(ms >= EARLIEST_MOVIE_TIME) || !Number.isFinite(ms)) return null;
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? null : date;
}

/**
 * The capture date of an MP4/MOV file from its own metadata: the QuickTime
 * creation date (with its zone) when present, else the movie header's
 * creation time. Reads only box headers and the small metadata boxes of
 * "moov"; null when there is none or the file is no movie.
 */
export async function readMovieCaptureDate(path: string, files: MediaFiles = shellFiles): Promise<Date | null> {
  let handle: MediaFileHandle | undefined;
  try {
    handle = await files.open(path);
    const size = Number((await handle.stat()).size);
    if (!Number.isFinite(size) || size <= 0) return null;
    const moov = await findTopLevelBox(handle, size, 'moov');
    if (!moov) return null;
    let header: Date | null = null;
    for await (const box of fileBoxes(handle, moov.start, moov.end)) {
      if (!['mvhd', 'meta', 'udta'].includes(box.type) || box.end - box.at > MOVIE_META_LIMIT) continue;
      const r = bigEndian(await readSlice(handle, box.at, box.end - box.at));
      const local: IsoBox = { type: box.type, at: 0, start: box.start - box.at, end: box.end - box.at };
      if (local.end > r.length) continue;
      try {
        if (box.type === 'mvhd') header = movieHeaderDate(r, local);
        const date = box.type === 'meta' ? metaDate(r, local) : box.type === 'udta' ? userDataDate(r, local) : null;
        if (date) return date;
      } catch {
        // a broken metadata box: the next one may still answer
      }
    }
    return header;
  } catch {
    return null;
  } finally {
    await handle?.close().catch(() => {});
  }
}
