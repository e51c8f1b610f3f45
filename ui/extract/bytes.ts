// One reader of big- and little-endian integers over a byte array. Reads past
// the end throw a RangeError instead of giving NaN or undefined, so a walker
// that forgets a bound fails loudly in its own try rather than reading garbage.

export class ByteReader {
  private readonly view: DataView;
  readonly length: number;

  constructor(readonly bytes: Uint8Array, readonly littleEndian = false) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.length = bytes.length;
  }

  /** The same bytes read in the other (or given) byte order. */
  withOrder(littleEndian: boolean): ByteReader {
    return littleEndian === this.littleEndian ? this : new ByteReader(this.bytes, littleEndian);
  }

  /** True when [at, at + n) lies inside the bytes. */
  has(at: number, n: number): boolean {
    return at >= 0 && n >= 0 && at + n <= this.length;
  }

  u8(at: number): number {
    return this.view.getUint8(at);
  }

  u16(at: number): number {
    return this.view.getUint16(at, this.littleEndian);
  }

  u32(at: number): number {
    return this.view.getUint32(at, this.littleEndian);
  }

  i32(at: number): number {
    return this.view.getInt32(at, this.littleEndian);
  }

  /** A 64-bit value as a number; above 2^53 it loses precision, which only ever makes it fail a size check. */
  u64(at: number): number {
    const hi = this.view.getUint32(this.littleEndian ? at + 4 : at, this.littleEndian);
    const lo = this.view.getUint32(this.littleEndian ? at : at + 4, this.littleEndian);
    return hi * 0x100000000 + lo;
  }

  /** Four bytes as characters (a box type). */
  fourCC(at: number): string {
    if (!this.has(at, 4)) throw new RangeError('fourCC past the end');
    const b = this.bytes;
    return String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
  }
}

/** A big-endian reader, the order of ISO boxes and JPEG segments. */
export function bigEndian(bytes: Uint8Array): ByteReader {
  return new ByteReader(bytes, false);
}
