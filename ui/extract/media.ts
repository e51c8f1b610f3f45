// Small binary readers for metadata the general EXIF library does not reach:
// RAW capture dates (CR3 boxes, date strings in other RAW files), the CR3
// orientation and the first track header of MP4/MOV files.
// Every reader works on bytes in memory and never throws: bad data gives no answer.
import * as fs from '../shell/fs';
import type { SeekMode } from '../shell/fs';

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

export interface IsoBox {
  type: string;
  /** Payload start. */
  start: number;
  /** Payload end, exclusive. */
  end: number;
}

// ---- file access -----------------------------------------------------------

/** The part of an open file the readers use (the shell's `FileHandle` fits). */
export interface MediaFileHandle {
  read(length: number): Promise<Uint8Array>;
  seek(offset: number, whence?: SeekMode): Promise<number>;
  stat(): Promise<{ size: number }>;
  close(): Promise<void>;
}

export interface MediaFileStat {
  size: number;
  mtime: Date | null;
  birthtime: Date | null;
}

/** File access of the readers; the shell by default, Node's fs in tests. */
export interface MediaFiles {
  open(path: string): Promise<MediaFileHandle>;
  readFile(path: string): Promise<Uint8Array>;
  stat(path: string): Promise<MediaFileStat>;
}

export const shellFiles: MediaFiles = {
  open: (path) => fs.open(path, { read: true }),
  readFile: (path) => fs.readFile(path),
  stat: (path) => fs.stat(path),
};

/**
 * Reads `length` bytes from `offset`: seeks once, then reads until the slice
 * is full or a read returns nothing (a short file gives a shorter slice).
 */
export async function readSlice(handle: MediaFileHandle, offset: number, length: number): Promise<Uint8Array> {
  const out = new Uint8Array(Math.max(0, length));
  if (out.length === 0) return out;
  await handle.seek(offset, 'start');
  let filled = 0;
  while (filled < out.length) {
    const chunk = await handle.read(out.length - filled);
    if (!chunk || chunk.length === 0) break;
    const n = Math.min(chunk.length, out.length - filled);
    out.set(n === chunk.length ? chunk : chunk.subarray(0, n), filled);
    filled += n;
  }
  return filled < out.length ? out.subarray(0, filled) : out;
}

// ---- byte helpers ----------------------------------------------------------

function u32be(b: Uint8Array, i: number): number {
  return b[i] * 0x1000000 + ((b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]);
}

function i32be(b: Uint8Array, i: number): number {
  return (b[i] << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3];
}

function fourCC(b: Uint8Array, i: number): string {
  return String.fromCharCode(b[i], b[i + 1], b[i + 2], b[i + 3]);
}

interface BoxHeader {
  type: string;
  size: number;
  header: number;
}

/**
 * Reads the box header at p inside [.., end). Null when the header is cut off
 * or the declared size does not fit the range.
 */
function boxHeaderAt(b: Uint8Array, p: number, end: number): BoxHeader | null {
  if (p + 8 > end) return null;
  let size = u32be(b, p);
  const type = fourCC(b, p + 4);
  let header = 8;
  if (size === 1) {
    if (p + 16 > end) return null;
    size = u32be(b, p + 8) * 0x100000000 + u32be(b, p + 12);
    header = 16;
  } else if (size === 0) {
    size = end - p;
  }
  if (size < header || p + size > end) return null;
  return { type, size, header };
}

// ---- extensions ------------------------------------------------------------

export function isRawExtension(ext: string): boolean {
  return typeof ext === 'string' && RAW_SET.has(ext.toLowerCase());
}

// ---- ISO boxes and TIFF directories ----------------------------------------

const NOT_ENTERED = new Set(['mdat', 'free', 'skip', 'wide']);

/** Collects every "CMT" + digit box, depth first in file order. */
export function walkIsoBoxes(bytes: Uint8Array, start = 0, end = bytes.length, depth = 0, out: IsoBox[] = []): IsoBox[] {
  let p = start;
  while (p + 8 <= end) {
    const h = boxHeaderAt(bytes, p, end);
    if (!h) break;
    const payload = p + h.header;
    const boxEnd = p + h.size;
    if (/^CMT[0-9]$/.test(h.type)) out.push({ type: h.type, start: payload, end: boxEnd });
    if (depth < BOX_DEPTH_LIMIT && !NOT_ENTERED.has(h.type)) {
      walkIsoBoxes(bytes, h.type === 'uuid' ? payload + 16 : payload, boxEnd, depth + 1, out);
    }
    p = boxEnd;
  }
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
function walkTiff(bytes: Uint8Array, s: number, e: number, visit: (entry: TiffEntry, u16: (i: number) => number, u32: (i: number) => number) => void): void {
  e = Math.min(e, bytes.length);
  if (e - s < 8) return;
  const le = bytes[s] === 0x49 && bytes[s + 1] === 0x49;
  const be = bytes[s] === 0x4d && bytes[s + 1] === 0x4d;
  if (!le && !be) return;
  const u16 = (i: number) => (le ? bytes[i] | (bytes[i + 1] << 8) : (bytes[i] << 8) | bytes[i + 1]);
  const u32 = (i: number) =>
    le
      ? bytes[i] + bytes[i + 1] * 0x100 + bytes[i + 2] * 0x10000 + bytes[i + 3] * 0x1000000
      : bytes[i] * 0x1000000 + bytes[i + 1] * 0x10000 + bytes[i + 2] * 0x100 + bytes[i + 3];
  if (u16(s + 2) !== 42) return;

  // A hostile block may point sub-directories at themselves or at each other.
  const seen = new Set<number>();
  let budget = TIFF_ENTRY_BUDGET;
  const readDir = (dir: number, depth: number) => {
    if (dir < s || dir + 2 > e || seen.has(dir)) return;
    seen.add(dir);
    const count = u16(dir);
    for (let k = 0; k < count; k++) {
      if (--budget < 0) return;
      const entry = dir + 2 + k * 12;
      if (entry + 12 > e) return;
      const tag = u16(entry);
      const type = u16(entry + 2);
      const n = u32(entry + 4);
      const byteSize = (TIFF_TYPE_SIZES[type] ?? 1) * n;
      const at = byteSize <= 4 ? entry + 8 : s + u32(entry + 8);
      if (byteSize > TIFF_VALUE_LIMIT || at + byteSize > e) continue;
      visit({ tag, type, count: n, at }, u16, u32);
      if (tag === 34665 && type === 4 && n >= 1 && depth < TIFF_DEPTH_LIMIT) {
        readDir(s + u32(at), depth + 1);
      }
    }
  };
  readDir(s + u32(s + 4), 0);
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
    walkTiff(bytes, s, e, (entry, u16, u32) => {
      if (entry.tag !== 274 || entry.count < 1) return;
      if (entry.type === 3) found = u16(entry.at);
      else if (entry.type === 4) found = u32(entry.at);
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

function readTkhd(b: Uint8Array, payload: number, end: number): TrackHeader | null {
  if (payload >= end) return null;
  const matrix = payload + (b[payload] === 1 ? 4 + 48 : 4 + 36);
  if (matrix + 44 > end) return null;
  const m = (k: number) => i32be(b, matrix + k * 4) / 65536;
  return {
    width: u32be(b, matrix + 36) / 65536,
    height: u32be(b, matrix + 40) / 65536,
    rotation: rotationOf(m(0), m(1), m(3), m(4)),
  };
}

function searchTrackHeader(b: Uint8Array, start: number, end: number, depth: number): TrackHeader | null {
  let p = start;
  while (p + 8 <= end) {
    const h = boxHeaderAt(b, p, end);
    if (!h) return null;
    const payload = p + h.header;
    const boxEnd = p + h.size;
    if (h.type === 'tkhd') return readTkhd(b, payload, boxEnd);
    if (TRACK_CONTAINERS.has(h.type) && depth < BOX_DEPTH_LIMIT) {
      const found = searchTrackHeader(b, payload, boxEnd, depth + 1);
      if (found) return found;
    }
    p = boxEnd;
  }
  return null;
}

/** The first track header in file order, or null. */
export function readMp4TrackHeader(bytes: Uint8Array): TrackHeader | null {
  if (!(bytes instanceof Uint8Array)) return null;
  try {
    return searchTrackHeader(bytes, 0, bytes.length, 0);
  } catch {
    return null;
  }
}

export function trackRotation(bytes: Uint8Array): Rotation | null {
  const header = readMp4TrackHeader(bytes);
  return header ? header.rotation : null;
}

/** Top-level box headers probed at most, when looking for "moov" past the head. */
const TOP_LEVEL_PROBES = 64;

/**
 * Offset of the first top-level box of the given type, walking box headers
 * from the file start (the head slice serves where it reaches).
 */
async function findTopLevelBox(handle: MediaFileHandle, head: Uint8Array, size: number, type: string): Promise<number | null> {
  let p = 0;
  let probes = 0;
  while (p + 8 <= size) {
    let header: Uint8Array;
    if (p + 16 <= head.length) {
      header = head.subarray(p, p + 16);
    } else {
      if (++probes > TOP_LEVEL_PROBES) return null;
      header = await readSlice(handle, p, Math.min(16, size - p));
    }
    if (header.length < 8) return null;
    // Sizes are checked against the file, not the 16 bytes at hand.
    let boxSize = u32be(header, 0);
    let headerLen = 8;
    if (boxSize === 1) {
      if (header.length < 16) return null;
      boxSize = u32be(header, 8) * 0x100000000 + u32be(header, 12);
      headerLen = 16;
    } else if (boxSize === 0) {
      boxSize = size - p;
    }
    if (boxSize < headerLen || p + boxSize > size) return null;
    if (fourCC(header, 4) === type) return p;
    p += boxSize;
  }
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
    const moov = await findTopLevelBox(handle, head, size, 'moov');
    const start = moov ?? size - VIDEO_PROBE_BYTES;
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
