// Test-only builders of ISO boxes, TIFF blocks and track headers.

export const ascii = (s: string) => Uint8Array.from(s, (c) => c.charCodeAt(0));

export function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function u32be(n: number): Uint8Array {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n >>> 0);
  return b;
}

export function i32be(n: number): Uint8Array {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setInt32(0, n);
  return b;
}

/** A box with a 32-bit size (or the given size field). */
export function box(type: string, ...payload: Uint8Array[]): Uint8Array {
  const body = concat(...payload);
  return concat(u32be(8 + body.length), ascii(type), body);
}

export function boxWithSize(size: number, type: string, ...payload: Uint8Array[]): Uint8Array {
  return concat(u32be(size), ascii(type), ...payload);
}

/** A box with a 64-bit size field. */
export function box64(type: string, ...payload: Uint8Array[]): Uint8Array {
  const body = concat(...payload);
  const size = 16 + body.length;
  return concat(u32be(1), ascii(type), u32be(Math.floor(size / 2 ** 32)), u32be(size % 2 ** 32), body);
}

export interface TiffEntry {
  tag: number;
  type: number;
  count: number;
  /** Value bytes in the block's byte order. */
  data: Uint8Array;
}

export function asciiEntry(tag: number, text: string): TiffEntry {
  const data = concat(ascii(text), new Uint8Array([0]));
  return { tag, type: 2, count: data.length, data };
}

function shortBytes(n: number, le: boolean): Uint8Array {
  const b = new Uint8Array(2);
  new DataView(b.buffer).setUint16(0, n, le);
  return b;
}

function longBytes(n: number, le: boolean): Uint8Array {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n >>> 0, le);
  return b;
}

export function shortEntry(tag: number, value: number, le = false): TiffEntry {
  return { tag, type: 3, count: 1, data: shortBytes(value, le) };
}

export function longEntry(tag: number, value: number, le = false): TiffEntry {
  return { tag, type: 4, count: 1, data: longBytes(value, le) };
}

/**
 * A TIFF block: header, IFD0 at offset 8, then an optional EXIF sub-directory
 * (linked by tag 34665), then the out-of-line values.
 */
export function tiffBlock(ifd0: TiffEntry[], exif?: TiffEntry[], le = false): Uint8Array {
  const dirSize = (n: number) => 2 + 12 * n + 4;
  const dir0 = exif ? [...ifd0, { tag: 34665, type: 4, count: 1, data: new Uint8Array(4) }] : ifd0;
  const exifAt = 8 + dirSize(dir0.length);
  let dataAt = exifAt + (exif ? dirSize(exif.length) : 0);
  const data: Uint8Array[] = [];

  const writeDir = (entries: TiffEntry[]): Uint8Array => {
    const parts: Uint8Array[] = [shortBytes(entries.length, le)];
    for (const e of entries) {
      let value: Uint8Array;
      if (e.tag === 34665 && exif) value = longBytes(exifAt, le);
      else if (e.data.length <= 4) value = concat(e.data, new Uint8Array(4 - e.data.length));
      else {
        value = longBytes(dataAt, le);
        data.push(e.data);
        dataAt += e.data.length;
      }
      parts.push(shortBytes(e.tag, le), shortBytes(e.type, le), longBytes(e.count, le), value);
    }
    parts.push(longBytes(0, le));
    return concat(...parts);
  };

  const header = concat(ascii(le ? 'II' : 'MM'), shortBytes(42, le), longBytes(8, le));
  const d0 = writeDir(dir0);
  const d1 = exif ? writeDir(exif) : new Uint8Array(0);
  return concat(header, d0, d1, ...data);
}

/** A "tkhd" box of the given version with a 3×3 matrix (16.16 values) and size. */
export function tkhd(version: 0 | 1, matrix: number[], width: number, height: number): Uint8Array {
  const head = new Uint8Array(version === 1 ? 4 + 48 : 4 + 36);
  head[0] = version;
  const m = concat(...matrix.map((v) => i32be(v)));
  return box('tkhd', head, m, u32be(Math.round(width * 65536)), u32be(Math.round(height * 65536)));
}

export const FX = 65536;
export const IDENTITY = [FX, 0, 0, 0, FX, 0, 0, 0, 0x40000000];
export const ROT90 = [0, FX, 0, -FX, 0, 0, 0, 0, 0x40000000];
export const ROT180 = [-FX, 0, 0, 0, -FX, 0, 0, 0, 0x40000000];
export const ROT270 = [0, -FX, 0, FX, 0, 0, 0, 0, 0x40000000];

/** A movie box holding one video track with the given header. */
export function movie(header: Uint8Array): Uint8Array {
  return box('moov', box('mvhd', new Uint8Array(100)), box('trak', header, box('mdia', box('minf', box('stbl')))));
}

/** A CR3-like file: ftyp, a moov with a uuid box holding the CMT boxes, an mdat. */
export function cr3Like(...cmt: Uint8Array[]): Uint8Array {
  const cmtBoxes = cmt.map((block, i) => box(`CMT${i + 1}`, block));
  return concat(
    box('ftyp', ascii('crx '), u32be(1)),
    box('moov', box('uuid', new Uint8Array(16).fill(0x85), ...cmtBoxes), box('trak')),
    box('mdat', new Uint8Array(64)),
  );
}
