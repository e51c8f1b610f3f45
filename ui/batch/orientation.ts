// Landscape, portrait or square: from a picture's EXIF or header, a video's
// track header or, failing those, what the shell's decoder says of the file.
// Nothing here decodes a picture or a video.
import { IS_DESKTOP } from '../shell/bridge';
import { claimOfPicture, type PictureFormat } from '../common/pictureClaim';
import { readImageSize, readVideoFrame } from '../shell/image';
import {
  VIDEO_PROBE_BYTES,
  findTopLevelBox,
  readMp4VideoTrackHeader,
  readSlice,
  shellFiles,
  type MediaFileHandle,
  type MediaFiles,
  type TrackHeader,
} from '../extract/media';
import { MATROSKA_HEAD_BYTES, readMatroskaVideoSize } from '../extract/matroska';
import { bigEndian } from '../extract/bytes';
import { childBoxes } from '../extract/isoBoxes';

export type Orientation = 'landscape' | 'portrait' | 'square';

export const ORIENTATION_IMAGE_EXTENSIONS: readonly string[] = ['jpg', 'jpeg', 'png', 'webp', 'gif', 'bmp', 'heic', 'heif', 'avif', 'tif', 'tiff'];
export const MP4_VIDEO_EXTENSIONS: readonly string[] = ['mp4', 'm4v', 'mov', '3gp', '3g2'];
export const OTHER_VIDEO_EXTENSIONS: readonly string[] = ['webm', 'mkv', 'avi', 'wmv', 'flv', 'mpg', 'mpeg', 'ts', 'm2ts'];

/** Other video formats above this size are not examined. */
export const VIDEO_METADATA_MAX_BYTES = 200 * 1024 * 1024;
/** Sides closer than this share of the longer one make a square. */
export const SQUARE_TOLERANCE = 0.02;

export interface PictureSize {
  width: number;
  height: number;
}

/** The readers behind `detectOrientation`; the window's by default. */
export interface OrientationReaders {
  files: MediaFiles;
  /** A picture's upright size as the shell's loader announces it (no pixels decoded), or null. */
  shellImageSize(path: string): Promise<PictureSize | null>;
  /** The upright size of a video's frame as the shell's decoder makes it, or null. */
  shellFrameSize(path: string): Promise<PictureSize | null>;
}

export function classifyOrientation(width: number | null | undefined, height: number | null | undefined): Orientation | null {
  if (!width || !height || !Number.isFinite(width) || !Number.isFinite(height)) return null;
  const w = Math.abs(width);
  const h = Math.abs(height);
  if (Math.abs(w - h) / Math.max(w, h) < SQUARE_TOLERANCE) return 'square';
  return w > h ? 'landscape' : 'portrait';
}

/** Orientation values 5 to 8 turn the picture by a quarter. */
const quarterTurn = (orientation: unknown) => typeof orientation === 'number' && orientation >= 5 && orientation <= 8;

const EXIF_SIZE_OPTIONS = {
  tiff: true,
  ifd0: { pick: ['ImageWidth', 'ImageHeight', 'Orientation'] },
  exif: { pick: ['ExifImageWidth', 'ExifImageHeight'] },
  gps: false,
  interop: false,
  ifd1: false,
  xmp: false,
  icc: false,
  iptc: false,
  jfif: false,
  ihdr: true,
  makerNote: false,
  userComment: false,
  translateKeys: true,
  translateValues: false,
  reviveValues: false,
  silentErrors: true,
  mergeOutput: true,
};

const wholeNumber = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : undefined);

interface ExifSize {
  width?: number;
  height?: number;
  turned: boolean;
}

async function exifSize(bytes: Uint8Array): Promise<ExifSize | null> {
  try {
    // Loaded on first use: the first screen needs no EXIF.
    const exifr = await import('exifr');
    const tags = (await exifr.parse(bytes, EXIF_SIZE_OPTIONS)) as Record<string, unknown> | undefined;
    if (!tags) return null;
    return {
      width: wholeNumber(tags.ImageWidth) ?? wholeNumber(tags.ExifImageWidth),
      height: wholeNumber(tags.ImageHeight) ?? wholeNumber(tags.ExifImageHeight),
      turned: quarterTurn(tags.Orientation),
    };
  } catch {
    return null;
  }
}

const u32be = (b: Uint8Array, i: number) => b[i] * 0x1000000 + ((b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]);
const ascii = (b: Uint8Array, i: number, text: string) => [...text].every((c, k) => b[i + k] === c.charCodeAt(0));

/** A picture's stored size; `turned` set when the container has a rotation of its own (HEIF's "irot"): true for a quarter turn. */
export interface StoredSize extends PictureSize {
  turned?: boolean;
}

/** The primary item's size of a HEIF or AVIF file ("ispe"), turned by its "irot" property. */
function heifSize(b: Uint8Array): StoredSize | null {
  if (b.length < 16 || !ascii(b, 4, 'ftyp')) return null;
  const r = bigEndian(b);
  const meta = childBoxes(r, 0, b.length).find((x) => x.type === 'meta');
  if (!meta) return null;
  // "meta" is a full box: version and flags come first.
  const parts = childBoxes(r, meta.start + 4, meta.end);
  const pitm = parts.find((x) => x.type === 'pitm');
  const iprp = parts.find((x) => x.type === 'iprp');
  if (!pitm || !iprp) return null;
  const primary = r.u8(pitm.start) === 0 ? r.u16(pitm.start + 4) : r.u32(pitm.start + 4);
  const inside = childBoxes(r, iprp.start, iprp.end);
  const ipco = inside.find((x) => x.type === 'ipco');
  if (!ipco) return null;
  const properties = childBoxes(r, ipco.start, ipco.end);
  let size: PictureSize | null = null;
  let turned: boolean | undefined;
  for (const ipma of inside.filter((x) => x.type === 'ipma')) {
    const version = r.u8(ipma.start);
    const wide = (r.u32(ipma.start) & 1) === 1;
    let p = ipma.start + 4;
    const entries = r.u32(p);
    p += 4;
    for (let i = 0; i < entries && p < ipma.end; i++) {
      const item = version < 1 ? r.u16(p) : r.u32(p);
      p += version < 1 ? 2 : 4;
      const count = r.u8(p++);
      for (let k = 0; k < count; k++) {
        const index = wide ? r.u16(p) & 0x7fff : r.u8(p) & 0x7f;
        p += wide ? 2 : 1;
        if (item !== primary || index < 1 || index > properties.length) continue;
        const prop = properties[index - 1];
        if (prop.type === 'ispe' && !size) size = { width: r.u32(prop.start + 4), height: r.u32(prop.start + 8) };
        if (prop.type === 'irot') turned = (r.u8(prop.start) & 1) === 1;
      }
    }
  }
  return size ? (turned === undefined ? size : { ...size, turned }) : null;
}

/** Formats whose stored size the claim of their bytes gives (HEIF's primary item is read below). */
const HEADER_SIZED: ReadonlySet<PictureFormat> = new Set(['png', 'gif', 'bmp', 'jpeg', 'webp']);

/**
 * Stored size from the picture's own header: PNG, GIF, BMP, JPEG frame,
 * WebP, HEIF/AVIF (no EXIF orientation applied).
 */
export function headerImageSize(b: Uint8Array): StoredSize | null {
  try {
    const claim = claimOfPicture(b);
    if (HEADER_SIZED.has(claim.format)) return claim.width > 0 && claim.height > 0 ? { width: claim.width, height: claim.height } : null;
    return heifSize(b);
  } catch {
    return null; // cut short or malformed
  }
}

/**
 * The picture's own stored size decides, turned by its Orientation tag (or
 * HEIF's rotation property); the EXIF size tags, which edited and cropped
 * copies often carry over from the original, count only when the header
 * names no size. Decoding comes last.
 */
async function pictureOrientation(path: string, readers: OrientationReaders): Promise<Orientation | null> {
  const bytes = await readers.files.readFile(path);
  const exif = await exifSize(bytes);
  const header = headerImageSize(bytes);
  if (header) {
    // HEIF's own rotation, where it has one, is what viewers apply instead of the tag.
    const turned = header.turned ?? exif?.turned ?? false;
    const found = turned ? classifyOrientation(header.height, header.width) : classifyOrientation(header.width, header.height);
    if (found) return found;
  }
  if (exif) {
    const found = exif.turned ? classifyOrientation(exif.height, exif.width) : classifyOrientation(exif.width, exif.height);
    if (found) return found;
  }
  const announced = await readers.shellImageSize(path);
  return announced ? classifyOrientation(announced.width, announced.height) : null;
}

const hasSize = (h: TrackHeader | null): h is TrackHeader => !!h && !!(h.width || h.height);

function trackOrientation(header: TrackHeader | null): Orientation | null {
  if (!hasSize(header)) return null;
  const turned = header.rotation === 90 || header.rotation === 270;
  return turned ? classifyOrientation(header.height, header.width) : classifyOrientation(header.width, header.height);
}

/** How much of an MP4-family file is read first: enough for a movie box written before the media. */
export const MP4_HEAD_BYTES = 64 * 1024;
/** The most bytes read from one MP4-family file, all reads together. */
export const MP4_READ_LIMIT = 8 * 1024 * 1024;
/** Places in a window that name a movie box, tried at most. */
const MOVIE_BOX_TRIES = 64;

/** A handle that returns nothing more once `limit` bytes have been read through it. */
function limitedHandle(handle: MediaFileHandle, limit: number): MediaFileHandle & { remaining(): number } {
  let used = 0;
  return {
    async read(length: number) {
      const room = limit - used;
      if (room <= 0) return new Uint8Array(0);
      const bytes = await handle.read(Math.min(length, room));
      const n = Math.min(bytes.length, room);
      used += n;
      return n === bytes.length ? bytes : bytes.subarray(0, n);
    },
    seek: (offset, whence) => handle.seek(offset, whence),
    stat: () => handle.stat(),
    close: () => handle.close(),
    remaining: () => Math.max(0, limit - used),
  };
}

/** The video track header of the first movie box named in `bytes` that holds one (any 4-byte-aligned spot). */
function scanForMovieBox(bytes: Uint8Array): TrackHeader | null {
  let tries = 0;
  for (let i = 4; i + 4 <= bytes.length && tries < MOVIE_BOX_TRIES; i++) {
    if (bytes[i] !== 0x6d || bytes[i + 1] !== 0x6f || bytes[i + 2] !== 0x6f || bytes[i + 3] !== 0x76) continue;
    tries++;
    const size = u32be(bytes, i - 4);
    const payload = size === 1 ? i + 12 : i + 4;
    const end = size > 8 ? Math.min(bytes.length, i - 4 + size) : bytes.length;
    const found = readMp4VideoTrackHeader(bytes, payload, end);
    if (found) return found;
  }
  return null;
}

function joined(a: Uint8Array, b: Uint8Array): Uint8Array {
  if (b.length === 0) return a;
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
}

/**
 * The video track header of an MP4-family file, never reading more than
 * MP4_READ_LIMIT bytes of it: from its head when the movie box lies there,
 * else from the movie box found by walking the top-level box headers; only
 * when no movie box is found that way, from the first and the last
 * megabytes, as far as the limit allows.
 */
async function mp4TrackHeader(path: string, files: MediaFiles): Promise<TrackHeader | null> {
  const opened = await files.open(path);
  const handle = limitedHandle(opened, MP4_READ_LIMIT);
  try {
    const size = Number((await handle.stat()).size);
    if (!(size > 0)) return null;
    const head = await readSlice(handle, 0, Math.min(MP4_HEAD_BYTES, size));
    const fromHead = readMp4VideoTrackHeader(head);
    if (fromHead) return fromHead;
    const moov = await findTopLevelBox(handle, size, 'moov', head);
    if (moov) {
      // A movie box larger than what is left is read as far as it goes.
      const box = await readSlice(handle, moov.at, Math.min(handle.remaining(), moov.end - moov.at));
      return readMp4VideoTrackHeader(box, moov.start - moov.at, box.length);
    }
    const window = Math.min(VIDEO_PROBE_BYTES, size);
    const first = joined(head, await readSlice(handle, head.length, Math.min(window - head.length, handle.remaining())));
    const found = scanForMovieBox(first);
    if (found || size <= first.length) return found;
    const tail = Math.min(VIDEO_PROBE_BYTES, handle.remaining(), size - first.length);
    return tail > 0 ? scanForMovieBox(await readSlice(handle, size - tail, tail)) : null;
  } finally {
    await opened.close().catch(() => {});
  }
}

/** The first bytes of a file, enough for a Matroska track list. */
async function readHead(path: string, files: MediaFiles): Promise<Uint8Array> {
  const handle = await files.open(path);
  try {
    return await readSlice(handle, 0, MATROSKA_HEAD_BYTES);
  } finally {
    await handle.close().catch(() => {});
  }
}

const isIsoMedia = (head: Uint8Array) => head.length >= 8 && String.fromCharCode(head[4], head[5], head[6], head[7]) === 'ftyp';
const isEbml = (head: Uint8Array) => head.length >= 4 && head[0] === 0x1a && head[1] === 0x45 && head[2] === 0xdf && head[3] === 0xa3;

async function otherVideoOrientation(path: string, readers: OrientationReaders): Promise<Orientation | null> {
  const { size } = await readers.files.stat(path);
  if (!(size <= VIDEO_METADATA_MAX_BYTES)) return null;
  const head = await readHead(path, readers.files);
  // An ISO-media file under another extension still has its track header.
  if (isIsoMedia(head)) {
    const found = trackOrientation(await mp4TrackHeader(path, readers.files));
    if (found) return found;
  }
  // Matroska and WebM name their picture size in the track list at the start;
  // the video element would take a media pipeline per file for the same answer.
  if (isEbml(head)) {
    const meta = readMatroskaVideoSize(head);
    if (meta) return classifyOrientation(meta.width, meta.height);
  }
  const meta = await readers.shellFrameSize(path);
  return meta ? classifyOrientation(meta.width, meta.height) : null;
}

/** The shell's announced size of a picture file; null without a shell or when it refuses the file. */
async function shellAnnouncedSize(path: string): Promise<PictureSize | null> {
  if (!IS_DESKTOP) return null;
  try {
    const h = await readImageSize(path);
    return { width: h.sourceWidth, height: h.sourceHeight };
  } catch {
    return null;
  }
}

/** A frame as small as the shell makes it: its sides' ratio is all the sort needs. */
export const ORIENTATION_FRAME_SIDE = 64;

/** The size of one small frame the shell decoded (these formats name no rotation the sort reads). */
async function shellVideoFrameSize(path: string): Promise<PictureSize | null> {
  if (!IS_DESKTOP) return null;
  try {
    const frame = await readVideoFrame(path, 0.5, ORIENTATION_FRAME_SIDE);
    return { width: frame.width, height: frame.height };
  } catch {
    return null;
  }
}

export const windowOrientationReaders: OrientationReaders = {
  files: shellFiles,
  shellImageSize: shellAnnouncedSize,
  shellFrameSize: shellVideoFrameSize,
};

function extensionOfPath(path: string): string {
  const dot = path.lastIndexOf('.');
  return dot < 0 ? '' : path.slice(dot + 1).toLowerCase();
}

/** The file's orientation, or null when it cannot be found. Never fails. */
export async function detectOrientation(path: string, readers: Partial<OrientationReaders> = {}): Promise<Orientation | null> {
  const r: OrientationReaders = { ...windowOrientationReaders, ...readers };
  const ext = extensionOfPath(path);
  try {
    if (ORIENTATION_IMAGE_EXTENSIONS.includes(ext)) return await pictureOrientation(path, r);
    if (MP4_VIDEO_EXTENSIONS.includes(ext)) return trackOrientation(await mp4TrackHeader(path, r.files));
    if (OTHER_VIDEO_EXTENSIONS.includes(ext)) return await otherVideoOrientation(path, r);
  } catch {
    // unreadable or undecodable: undetermined
  }
  return null;
}

/** Files examined at once: the shell's round trips overlap, a few media pipelines at most. */
export const ORIENTATION_PARALLEL = 4;

/** `detectOrientation` of every path, answers in the order of the paths. Never fails. */
export async function detectOrientations(
  paths: readonly string[],
  detect: (path: string) => Promise<Orientation | null> = (path) => detectOrientation(path),
  parallel = ORIENTATION_PARALLEL,
): Promise<(Orientation | null)[]> {
  const out: (Orientation | null)[] = new Array(paths.length).fill(null);
  let next = 0;
  const worker = async () => {
    while (next < paths.length) {
      const i = next++;
      try {
        out[i] = await detect(paths[i]);
      } catch {
        out[i] = null;
      }
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, Math.min(parallel, paths.length)) }, worker));
  return out;
}
