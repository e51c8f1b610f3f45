// A ZIP's central directory, read and checked before anything inflates an entry.

export interface ZipEntry {
  name: string;
  /** 0 stored, 8 deflated; others are left to whoever reads the entry. */
  method: number;
  flags: number;
  compressedSize: number;
  /** What the directory says the entry inflates to; a hint, never a limit. */
  declaredSize: number;
  /** Where the entry's own header starts. */
  headerOffset: number;
  /** Where its compressed bytes start. */
  dataOffset: number;
}

/** Why a ZIP is not read at all: its structure is that of a bomb, not of a document. */
export class ZipRefusal extends Error {}

/** More entries than any real document package carries. */
export const MAX_ZIP_ENTRIES = 10000;

const u16 = (b: Uint8Array, at: number) => b[at] | (b[at + 1] << 8);
const u32 = (b: Uint8Array, at: number) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;

function findEndRecord(bytes: Uint8Array): number {
  // The end record (22 bytes) sits before a comment of at most 65,535 bytes.
  const lowest = Math.max(0, bytes.length - 22 - 0xffff);
  for (let at = bytes.length - 22; at >= lowest; at--) {
    if (bytes[at] === 0x50 && u32(bytes, at) === 0x06054b50) return at;
  }
  return -1;
}

/**
 * Every entry of the ZIP in `bytes`. Fails on what is not a ZIP; refuses one
 * with too many entries, entries outside the file, or entries whose bytes
 * overlap (one deflated run counted many times over is a classic bomb).
 */
export function readZipDirectory(bytes: Uint8Array): ZipEntry[] {
  const end = findEndRecord(bytes);
  if (end < 0) throw new Error("Can't find end of central directory: not a ZIP file");
  const count = u16(bytes, end + 10);
  const dirSize = u32(bytes, end + 12);
  const dirOffset = u32(bytes, end + 16);
  // ZIP64 markers: no document package needs them.
  if (count === 0xffff || dirOffset === 0xffffffff || dirSize === 0xffffffff) throw new ZipRefusal('ZIP64 archive');
  if (count > MAX_ZIP_ENTRIES) throw new ZipRefusal(`${count} entries`);
  if (dirOffset + dirSize > end) throw new Error('Central directory outside the file');
  const entries: ZipEntry[] = [];
  const names = new TextDecoder('utf-8');
  let at = dirOffset;
  for (let n = 0; n < count; n++) {
    if (at + 46 > end || u32(bytes, at) !== 0x02014b50) throw new Error('Broken central directory');
    const nameLength = u16(bytes, at + 28);
    const next = at + 46 + nameLength + u16(bytes, at + 30) + u16(bytes, at + 32);
    if (next > end) throw new Error('Broken central directory');
    const headerOffset = u32(bytes, at + 42);
    const compressedSize = u32(bytes, at + 20);
    if (headerOffset + 30 > dirOffset || u32(bytes, headerOffset) !== 0x04034b50) throw new Error('Corrupted zip: entry header outside the file');
    const dataOffset = headerOffset + 30 + u16(bytes, headerOffset + 26) + u16(bytes, headerOffset + 28);
    if (dataOffset + compressedSize > dirOffset) throw new Error('Corrupted zip: entry data outside the file');
    entries.push({
      name: names.decode(bytes.subarray(at + 46, at + 46 + nameLength)),
      method: u16(bytes, at + 10),
      flags: u16(bytes, at + 8),
      compressedSize,
      declaredSize: u32(bytes, at + 24),
      headerOffset,
      dataOffset,
    });
    at = next;
  }
  const byPlace = [...entries].sort((a, b) => a.headerOffset - b.headerOffset);
  for (let k = 1; k < byPlace.length; k++) {
    const before = byPlace[k - 1];
    if (before.dataOffset + before.compressedSize > byPlace[k].headerOffset) throw new ZipRefusal('overlapping entries');
  }
  return entries;
}

/** An entry's compressed bytes, a view into the archive. */
export function entryData(bytes: Uint8Array, entry: ZipEntry): Uint8Array {
  return bytes.subarray(entry.dataOffset, entry.dataOffset + entry.compressedSize);
}
