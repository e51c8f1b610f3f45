// Finds the longest embedded JPEG stream (FF D8 FF … first FF D9) in a byte
// stream fed in chunks, so a RAW file can be searched without holding it whole.

export interface ByteRange {
  start: number;
  /** Exclusive. */
  end: number;
}

/**
 * Scanner over consecutive chunks. A start marker is searched from the byte
 * after the previous candidate; its end is the first FF D9 from three bytes on.
 * An unterminated stream ends the search. The earlier candidate wins a tie.
 */
export class JpegScanner {
  private best: ByteRange | null = null;
  /** Up to two bytes carried over from the previous chunk. */
  private tail = new Uint8Array(0);
  /** Absolute offset of the next byte fed. */
  private fed = 0;
  /** Next absolute position to examine (start or end marker search). */
  private pos = 0;
  private open: number | null = null;
  private stopped = false;

  feed(chunk: Uint8Array): void {
    if (this.stopped || chunk.length === 0) {
      this.fed += chunk.length;
      return;
    }
    const buf = this.tail.length === 0 ? chunk : concat(this.tail, chunk);
    const base = this.fed - this.tail.length;
    this.fed += chunk.length;
    const n = buf.length;
    let i = Math.max(0, this.pos - base);
    for (;;) {
      if (this.open === null) {
        const ff = buf.indexOf(0xff, i);
        if (ff < 0) {
          i = n;
          break;
        }
        if (ff + 2 >= n) {
          i = ff;
          break;
        }
        if (buf[ff + 1] === 0xd8 && buf[ff + 2] === 0xff) {
          this.open = base + ff;
          i = ff + 3;
        } else {
          i = ff + 1;
        }
      } else {
        const ff = buf.indexOf(0xff, i);
        if (ff < 0) {
          i = n;
          break;
        }
        if (ff + 1 >= n) {
          i = ff;
          break;
        }
        if (buf[ff + 1] === 0xd9) {
          const candidate = { start: this.open, end: base + ff + 2 };
          if (!this.best || candidate.end - candidate.start > this.best.end - this.best.start) this.best = candidate;
          this.open = null;
          i = ff + 2;
        } else {
          i = ff + 1;
        }
      }
    }
    this.pos = base + i;
    const keep = Math.max(Math.min(i, n), n - 2);
    this.tail = buf.slice(keep);
  }

  /** The longest complete stream found so far. */
  result(): ByteRange | null {
    return this.best;
  }
}

function concat(a: Uint8Array, b: Uint8Array): Uint8Array {
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
}

/** The longest embedded JPEG stream in the bytes (a view), or null. */
export function findLargestJpeg(bytes: Uint8Array): Uint8Array | null {
  if (!(bytes instanceof Uint8Array)) return null;
  const scanner = new JpegScanner();
  scanner.feed(bytes);
  const r = scanner.result();
  return r ? bytes.subarray(r.start, r.end) : null;
}
