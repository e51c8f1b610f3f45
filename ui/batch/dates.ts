// Date helpers of the batch: formatting, reading loose date values and
// finding a file's capture date.
import {
  isRawExtension,
  readRawCaptureDate,
  readSlice,
  parseDateStamp,
  readMovieCaptureDate,
  shellFiles,
  type MediaFileHandle,
  type MediaFiles,
} from '../extract/media';
import { lowerExtension } from '../common/paths';

type ExifrModule = typeof import('exifr');

export const DATE_FORMATS = ['YYYYMMDD', 'YYYY-MM-DD', 'YYYYMM', 'YYYY-MM', 'YYYY'] as const;
export type DateFormat = (typeof DATE_FORMATS)[number];

const pad2 = (n: number) => String(n).padStart(2, '0');
const year4 = (n: number) => String(n).padStart(4, '0');

/** Year, month and day of the date in local time in one of `DATE_FORMATS`; "" otherwise. */
export function formatDate(date: Date, format: string): string {
  if (!(date instanceof Date) || Number.isNaN(date.getTime())) return '';
  const y = year4(date.getFullYear());
  const m = pad2(date.getMonth() + 1);
  const d = pad2(date.getDate());
  switch (format) {
    case 'YYYYMMDD':
      return `${y}${m}${d}`;
    case 'YYYY-MM-DD':
      return `${y}-${m}-${d}`;
    case 'YYYYMM':
      return `${y}${m}`;
    case 'YYYY-MM':
      return `${y}-${m}`;
    case 'YYYY':
      return y;
    default:
      return '';
  }
}

/** "YYYY-MM-DD" in local time. */
export function isoDate(date: Date): string {
  return formatDate(date, 'YYYY-MM-DD');
}

const DAY_PREFIX = /^(\d{4})[-:](\d{2})[-:](\d{2})/;

/** A valid date from a date, epoch number or date text; null otherwise. */
export function toDate(value: unknown): Date | null {
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value;
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return null;
    const d = new Date(value > 1e12 ? value : value * 1000);
    return Number.isNaN(d.getTime()) ? null : d;
  }
  if (typeof value === 'string') {
    const m = DAY_PREFIX.exec(value);
    if (m) {
      const [y, mo, d] = m.slice(1).map(Number);
      // "0000:00:00" is how cameras write a date that was never set.
      if (y === 0 && mo === 0 && d === 0) return null;
      // setFullYear keeps years 0–99 as written (the Date constructor would make them 19xx).
      const day = new Date(2000, 0, 1);
      day.setFullYear(y, mo - 1, d);
      return Number.isNaN(day.getTime()) ? null : day;
    }
    const parsed = new Date(value);
    return Number.isNaN(parsed.getTime()) ? null : parsed;
  }
  return null;
}

// ---- EXIF through exifr, read in bounded chunks ---------------------------

/** Most bytes the EXIF step reads of one file (tags sit near the start or at an offset the file names). */
export const EXIF_READ_LIMIT = 8 * 1024 * 1024;

const EXIF_OPTIONS = {
  // Block filters, not `pick`: `pick` switches every other segment off (see jfif below).
  tiff: true,
  ifd0: false,
  exif: ['DateTimeOriginal', 'CreateDate'],
  gps: false,
  interop: false,
  ifd1: false,
  reviveValues: false,
  translateKeys: true,
  translateValues: false,
  silentErrors: true,
  mergeOutput: true,
  chunked: true,
  firstChunkSize: 64 * 1024,
  chunkSize: 64 * 1024,
  chunkLimit: 5,
  xmp: false,
  icc: false,
  iptc: false,
  // With EXIF alone exifr looks only at a JPEG's first chunk; asking for the
  // small JFIF header as well makes it read on (up to chunkLimit) when the
  // EXIF segment sits behind large comment or APPn segments.
  jfif: true,
  ihdr: false,
  makerNote: false,
  userComment: false,
};

interface ExifSource {
  handle: MediaFileHandle;
  size: number;
  budget: number;
}

type ReaderClass = new (input: ExifSource, options: unknown) => { read(): Promise<void> };

// exifr's own chunked reader reads through whichever source a subclass gives it;
// ours reads through an open file handle, so no whole file is ever in memory.
let handleReaderClass: ReaderClass | null | undefined;

function getHandleReaderClass(exifrModule: ExifrModule): ReaderClass | null {
  if (handleReaderClass !== undefined) return handleReaderClass;
  handleReaderClass = null;
  try {
    const mod = exifrModule as unknown as { fileReaders?: Map<string, unknown>; default?: { fileReaders?: Map<string, unknown> } };
    const readers = mod.fileReaders ?? mod.default?.fileReaders;
    const blobReader = readers?.get('blob') as (new (...args: unknown[]) => unknown) | undefined;
    const Chunked = blobReader ? Object.getPrototypeOf(blobReader) : null;
    if (typeof Chunked !== 'function' || typeof Chunked.prototype?.readChunk !== 'function') return null;
    // eslint-disable-next-line @typescript-eslint/no-explicit-any
    class HandleReader extends (Chunked as any) {
      async readWhole(): Promise<void> {
        throw new Error('whole-file read refused');
      }
      async readChunked(): Promise<void> {
        this.chunked = true;
        this.size = (this.input as ExifSource).size;
        await this.readChunk(0, this.options.firstChunkSize);
      }
      async _readChunk(offset: number, length: number): Promise<unknown> {
        const src = this.input as ExifSource;
        const wanted = Number.isFinite(length) && length > 0 ? length : src.size - offset;
        const len = Math.min(wanted, src.size - offset, src.budget);
        if (!(len > 0)) throw new Error('EXIF read limit reached');
        src.budget -= len;
        const bytes = await readSlice(src.handle, offset, len);
        return this.set(bytes, offset, true);
      }
      close(): void {
        // the handle is closed by its owner
      }
    }
    handleReaderClass = HandleReader as unknown as ReaderClass;
  } catch {
    handleReaderClass = null;
  }
  return handleReaderClass;
}

function getExifrClass(exifrModule: ExifrModule): (new (options: unknown) => { file?: unknown; read(x: unknown): Promise<void>; parse(): Promise<unknown> }) | null {
  const mod = exifrModule as unknown as { Exifr?: unknown; default?: { Exifr?: unknown } };
  const cls = mod.Exifr ?? mod.default?.Exifr;
  return typeof cls === 'function' ? (cls as never) : null;
}

function dateFromExifValue(value: unknown): Date | null {
  if (typeof value === 'string') {
    // Keep the time of day: it orders a batch by capture time.
    return parseDateStamp(value) ?? toDate(value.trim());
  }
  return toDate(value);
}

/** DateTimeOriginal, else CreateDate, of the file's EXIF; null when none. */
export async function readExifDate(path: string, files: MediaFiles = shellFiles): Promise<Date | null> {
  // Loaded on first use: the first screen needs no EXIF.
  const exifrModule = await import('exifr');
  const Exifr = getExifrClass(exifrModule);
  if (!Exifr) return null;
  const handle = await files.open(path);
  try {
    const size = Number((await handle.stat()).size);
    if (!Number.isFinite(size) || size <= 0) return null;
    const source: ExifSource = { handle, size, budget: EXIF_READ_LIMIT };
    const exr = new Exifr(EXIF_OPTIONS);
    const Reader = getHandleReaderClass(exifrModule);
    if (Reader) {
      const reader = new Reader(source, (exr as unknown as { options: unknown }).options);
      await reader.read();
      exr.file = reader;
    } else {
      // Without the chunked reader: one bounded head chunk.
      await exr.read(await readSlice(handle, 0, Math.min(size, 1024 * 1024)));
    }
    const out = (await exr.parse()) as Record<string, unknown> | undefined;
    if (!out) return null;
    return dateFromExifValue(out.DateTimeOriginal) ?? dateFromExifValue(out.CreateDate);
  } finally {
    try {
      await handle.close();
    } catch {
      // nothing more to do with it
    }
  }
}

/** Movies whose own metadata carries their capture date. */
const MOVIE_EXTENSIONS = new Set(['mp4', 'mov', 'm4v', '3gp']);

/**
 * A file's capture date: the RAW reader for RAW files, the movie's own
 * metadata for MP4/MOV (copying a video changes its file times, not these),
 * then the EXIF date, then the file's birth or modification time; null when
 * none is known.
 */
export async function resolveFileDate(path: string, files: MediaFiles = shellFiles): Promise<Date | null> {
  const ext = lowerExtension(path);
  if (isRawExtension(ext)) {
    try {
      const date = readRawCaptureDate(await files.readFile(path));
      if (date) return date;
    } catch {
      // fall through to EXIF
    }
  }
  if (MOVIE_EXTENSIONS.has(ext)) {
    const date = await readMovieCaptureDate(path, files);
    if (date) return date;
  }
  try {
    const date = await readExifDate(path, files);
    if (date) return date;
  } catch {
    // fall through to the file times
  }
  try {
    const info = await files.stat(path);
    return toDate(info.birthtime) ?? toDate(info.mtime);
  } catch {
    return null;
  }
}
