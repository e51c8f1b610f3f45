// The one box walker of the ISO media family (MP4, MOV, CR3, HEIF): over
// bytes in memory, and over an open file one header at a time. A box whose
// size does not fit its parent ends the walk of that level.
import { ByteReader, bigEndian } from './bytes';
import { readSlice, type MediaFileHandle } from './fileAccess';

export interface IsoBox {
  type: string;
  /** Offset of the box's header. */
  at: number;
  /** Payload start. */
  start: number;
  /** Payload end, exclusive. */
  end: number;
}

export interface BoxHeader {
  type: string;
  size: number;
  header: number;
}

/**
 * The box header at p. `room` is what the enclosing range still holds from p
 * (it may reach past the bytes at hand when only the header was read). Null
 * when the header is cut off or the size is below its header or beyond room.
 */
export function readBoxHeader(r: ByteReader, p: number, room: number): BoxHeader | null {
  if (room < 8 || !r.has(p, 8)) return null;
  let size = r.u32(p);
  const type = r.fourCC(p + 4);
  let header = 8;
  if (size === 1) {
    if (room < 16 || !r.has(p, 16)) return null;
    size = r.u64(p + 8);
    header = 16;
  } else if (size === 0) {
    size = room;
  }
  if (size < header || size > room) return null;
  return { type, size, header };
}

/** The boxes of [start, end) in order, up to the first that does not fit. */
export function childBoxes(r: ByteReader, start: number, end: number): IsoBox[] {
  const out: IsoBox[] = [];
  end = Math.min(end, r.length);
  let p = start;
  while (p + 8 <= end) {
    const h = readBoxHeader(r, p, end - p);
    if (!h) break;
    out.push({ type: h.type, at: p, start: p + h.header, end: p + h.size });
    p += h.size;
  }
  return out;
}

/** The first child of the given type, or undefined. */
export function childBox(r: ByteReader, parent: IsoBox | undefined, type: string): IsoBox | undefined {
  return parent ? childBoxes(r, parent.start, parent.end).find((c) => c.type === type) : undefined;
}

/** Follows a path of box types from a parent (first match at each level). */
export function boxAtPath(r: ByteReader, parent: IsoBox | undefined, ...types: string[]): IsoBox | undefined {
  let box = parent;
  for (const type of types) box = childBox(r, box, type);
  return box;
}

/** The whole bytes as a box, so paths can start at the top level. */
export function rootBox(r: ByteReader): IsoBox {
  return { type: '', at: 0, start: 0, end: r.length };
}

/** Headers read per level at most when walking a file; real files have a handful. */
export const FILE_BOX_PROBES = 256;

/**
 * The boxes of [start, end) of an open file, reading one 16-byte header per
 * box (from `head` where it already holds them). Ends at the first box that
 * does not fit, at a short read, or after FILE_BOX_PROBES headers.
 */
export async function* fileBoxes(
  handle: MediaFileHandle,
  start: number,
  end: number,
  head: Uint8Array = new Uint8Array(0),
): AsyncGenerator<IsoBox> {
  let p = start;
  for (let probes = 0; p + 8 <= end && probes < FILE_BOX_PROBES; probes++) {
    const bytes = p + 16 <= head.length ? head.subarray(p, p + 16) : await readSlice(handle, p, Math.min(16, end - p));
    const h = readBoxHeader(bigEndian(bytes), 0, end - p);
    if (!h) return;
    yield { type: h.type, at: p, start: p + h.header, end: p + h.size };
    p += h.size;
  }
}
