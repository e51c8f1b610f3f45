// Finds the longest embedded JPEG stream in a byte stream. A stream starts at
// FF D8 FF and is followed marker segment by marker segment, each skipped by
// its own length, up to the scan data, whose end is the next marker that is
// not a restart marker: an EXIF thumbnail inside an APP1 segment is skipped
// with its segment and never ends the picture that carries it.
//
// The walk asks for the bytes it needs by offset, so the same code reads an
// array in memory or a file slice by slice (a RAW file is never held whole).

export interface ByteRange {
  start: number;
  /** Exclusive. */
  end: number;
}

/** Bytes at `base`; an empty block means nothing is there (end of data). */
export interface ByteBlock {
  base: number;
  bytes: Uint8Array;
}

/**
 * Steps the whole search takes at most (a marker, an FF in scan data or
 * 4 KiB of scan data each): false starts in sensor data can chain segment
 * lengths, and a hostile file must not make the search quadratic. Real files
 * need a small fraction of it.
 */
export const JPEG_WALK_STEPS = 1 << 22;

const SOI = 0xd8;
const EOI = 0xd9;
const SOS = 0xda;
const TEM = 0x01;
const isRestart = (m: number) => m >= 0xd0 && m <= 0xd7;

type Outcome = { end: number } | 'broken' | 'unterminated';

/**
 * The search as a generator: it yields the offset it needs and is sent a
 * block holding that offset and at least the next 16 bytes, or fewer at the
 * end of the data.
 */
export function* jpegSearch(): Generator<number, ByteRange | null, ByteBlock> {
  let block: ByteBlock = { base: 0, bytes: new Uint8Array(0) };
  let steps = JPEG_WALK_STEPS;
  let best: ByteRange | null = null;

  const holds = (at: number, n: number) => at >= block.base && at + n <= block.base + block.bytes.length;
  const byte = (at: number) => block.bytes[at - block.base];

  /** Follows one stream from its start marker. */
  function* walk(start: number): Generator<number, Outcome, ByteBlock> {
    let p = start + 2;
    for (;;) {
      if (--steps < 0) return 'unterminated';
      // A marker, after any fill bytes.
      if (!holds(p, 2)) block = yield p;
      if (!holds(p, 2)) return 'broken';
      if (byte(p) !== 0xff) return 'broken';
      if (byte(p + 1) === 0xff) {
        p++;
        continue;
      }
      const m = byte(p + 1);
      if (m === EOI) return { end: p + 2 };
      if (m === SOI || m === 0) return 'broken';
      if (isRestart(m) || m === TEM) {
        p += 2;
        continue;
      }
      if (!holds(p, 4)) block = yield p;
      if (!holds(p, 4)) return 'broken';
      const length = (byte(p + 2) << 8) | byte(p + 3);
      if (length < 2) return 'broken';
      p += 2 + length;
      if (m !== SOS) continue;
      // Scan data: runs to the first FF that is not stuffing (FF 00), a
      // restart marker or fill; that FF starts the next marker.
      for (;;) {
        if (!holds(p, 1)) block = yield p;
        if (!holds(p, 1)) return 'unterminated';
        const i = block.bytes.indexOf(0xff, p - block.base);
        const to = i < 0 ? block.base + block.bytes.length : block.base + i;
        // Scanned bytes count too, a step per 4 KiB, and each FF one more.
        steps -= ((to - p) >> 12) + 1;
        if (steps < 0) return 'unterminated';
        p = to;
        if (i < 0) continue;
        if (!holds(p, 2)) block = yield p;
        if (!holds(p, 2)) return 'unterminated';
        const next = byte(p + 1);
        if (next === 0 || isRestart(next)) p += 2;
        else if (next === 0xff) p += 1;
        else break;
      }
    }
  }

  let pos = 0;
  for (;;) {
    if (!holds(pos, 1)) block = yield pos;
    if (!holds(pos, 1)) return best;
    const i = block.bytes.indexOf(0xff, pos - block.base);
    if (i < 0) {
      pos = block.base + block.bytes.length;
      continue;
    }
    pos = block.base + i;
    if (!holds(pos, 3)) block = yield pos;
    if (!holds(pos, 3)) return best;
    if (byte(pos + 1) !== SOI || byte(pos + 2) !== 0xff) {
      pos += 1;
      continue;
    }
    const start = pos;
    const outcome = yield* walk(start);
    if (outcome === 'unterminated') return best;
    if (outcome === 'broken') {
      // A false start (FF D8 FF inside other data): look again just after it.
      pos = start + 1;
      continue;
    }
    if (!best || outcome.end - start > best.end - best.start) best = { start, end: outcome.end };
    pos = outcome.end;
  }
}

/** The longest embedded JPEG stream in the bytes (a view), or null. */
export function findLargestJpeg(bytes: Uint8Array): Uint8Array | null {
  if (!(bytes instanceof Uint8Array)) return null;
  const whole: ByteBlock = { base: 0, bytes };
  const search = jpegSearch();
  let step = search.next();
  while (!step.done) step = search.next(whole);
  const r = step.value;
  return r ? bytes.subarray(r.start, r.end) : null;
}

/**
 * The same search over a source read slice by slice: `read` gives the bytes
 * from an offset (a short or empty answer at the end of the data).
 */
export async function findLargestJpegIn(read: (offset: number) => Promise<Uint8Array>): Promise<ByteRange | null> {
  const search = jpegSearch();
  let step = search.next();
  while (!step.done) {
    const offset = step.value;
    step = search.next({ base: offset, bytes: await read(offset) });
  }
  return step.value;
}
