// What a picture's own bytes say it is and how large it claims to be, and
// whether decoding it fits the decode budget the shell's image service keeps
// (config/picture_budget.json, read by both). The page decodes no picture
// itself; this only refuses early, without a round trip to the shell, bytes
// that claim too much. It never admits: bytes may claim a small picture and be
// a huge one to a decoder that reads them otherwise.
import budget from '../../config/picture_budget.json';

export const DECODE_BUDGET_BYTES: number = budget.decodeBudgetBytes;
export const MAX_PICTURE_SIDE: number = budget.maxSide;
const BYTES_PER_PIXEL: number = budget.bytesPerPixel;
const COPIES: number = budget.copies;

/** How the refusal of a picture past the budget starts (the shell's 413 says the same). */
export const IMAGE_TOO_LARGE = '无法解码图片：图片尺寸过大';
/** Bytes that are no picture the shell's decoders know (its 415 says the same). */
export const IMAGE_UNKNOWN = '无法解码图片：不是可识别的图片格式';

export type PictureFormat =
  | 'jpeg'
  | 'png'
  | 'gif'
  | 'bmp'
  | 'webp'
  | 'tiff'
  | 'avif'
  | 'heif'
  | 'ico'
  | 'icns'
  | 'tga'
  | 'jxl'
  | 'unknown';

/** The size a picture's bytes claim (0 × 0 when they do not say). */
export interface PictureClaim {
  format: PictureFormat;
  width: number;
  height: number;
  /** A progressive JPEG keeps the coefficients of the whole picture while it decodes. */
  progressive?: boolean;
  components?: number;
}

const u16be = (b: Uint8Array, i: number) => (b[i] << 8) | b[i + 1];
const u16le = (b: Uint8Array, i: number) => b[i] | (b[i + 1] << 8);
const u24le = (b: Uint8Array, i: number) => b[i] | (b[i + 1] << 8) | (b[i + 2] << 16);
const u32be = (b: Uint8Array, i: number) => ((b[i] << 24) >>> 0) + ((b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]);
const u32le = (b: Uint8Array, i: number) => ((b[i + 3] << 24) >>> 0) + ((b[i + 2] << 16) | (b[i + 1] << 8) | b[i]);
const i32le = (b: Uint8Array, i: number) => b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (b[i + 3] << 24);
const ascii = (b: Uint8Array, i: number, n: number) => (i + n <= b.length ? String.fromCharCode(...b.subarray(i, i + n)) : '');

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const startsWith = (b: Uint8Array, sig: number[], at = 0) => b.length >= at + sig.length && sig.every((v, k) => b[at + k] === v);

function pngSize(b: Uint8Array, at = 0): [number, number] {
  if (b.length < at + 24 || ascii(b, at + 12, 4) !== 'IHDR') return [0, 0];
  return [u32be(b, at + 16), u32be(b, at + 20)];
}

/** The frame of the picture itself: a thumbnail's lies inside its APP segment, skipped whole. */
function jpegClaim(b: Uint8Array): PictureClaim {
  for (let i = 2; i + 9 < b.length; ) {
    // Stray bytes between segments, as decoders skip them.
    if (b[i] !== 0xff) {
      i++;
      continue;
    }
    const m = b[i + 1];
    if (m === 0xff) {
      i++;
      continue;
    }
    if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc) {
      return {
        format: 'jpeg',
        height: u16be(b, i + 5),
        width: u16be(b, i + 7),
        progressive: m === 0xc2 || m === 0xc6 || m === 0xca || m === 0xce,
        components: b[i + 9],
      };
    }
    if (m === 0x01 || m === 0xd8 || m === 0xd9 || (m >= 0xd0 && m <= 0xd7)) {
      i += 2;
      continue;
    }
    i += 2 + u16be(b, i + 2);
  }
  return { format: 'jpeg', width: 0, height: 0 };
}

/** A GIF's logical screen and every frame's extent on it. */
function gifClaim(b: Uint8Array): PictureClaim {
  let width = u16le(b, 6);
  let height = u16le(b, 8);
  let i = 13;
  if (b[10] & 0x80) i += 3 << ((b[10] & 7) + 1);
  const skipBlocks = (k: number) => {
    while (k < b.length && b[k] !== 0) k += b[k] + 1;
    return k + 1;
  };
  while (i < b.length) {
    const kind = b[i];
    if (kind === 0x2c) {
      if (i + 10 > b.length) break;
      width = Math.max(width, u16le(b, i + 1) + u16le(b, i + 5));
      height = Math.max(height, u16le(b, i + 3) + u16le(b, i + 7));
      const flags = b[i + 9];
      i += 10;
      if (flags & 0x80) i += 3 << ((flags & 7) + 1);
      i = skipBlocks(i + 1);
    } else if (kind === 0x21) {
      i = skipBlocks(i + 2);
    } else break;
  }
  return { format: 'gif', width, height };
}

function bmpSize(b: Uint8Array, at = 0): [number, number] {
  const header = u32le(b, at + 14);
  if (header === 12) return [u16le(b, at + 18), u16le(b, at + 20)];
  if (b.length < at + 26) return [0, 0];
  return [Math.abs(i32le(b, at + 18)), Math.abs(i32le(b, at + 22))];
}

function webpClaim(b: Uint8Array): PictureClaim {
  const chunk = ascii(b, 12, 4);
  let width = 0;
  let height = 0;
  if (chunk === 'VP8 ' && b.length >= 30 && b[23] === 0x9d && b[24] === 0x01 && b[25] === 0x2a) {
    width = u16le(b, 26) & 0x3fff;
    height = u16le(b, 28) & 0x3fff;
  } else if (chunk === 'VP8L' && b.length >= 25 && b[20] === 0x2f) {
    const bits = u32le(b, 21);
    width = (bits & 0x3fff) + 1;
    height = ((bits >>> 14) & 0x3fff) + 1;
  } else if (chunk === 'VP8X' && b.length >= 30) {
    width = u24le(b, 24) + 1;
    height = u24le(b, 27) + 1;
  }
  return { format: 'webp', width, height };
}

/** The largest image of a TIFF's chain of directories. */
function tiffClaim(b: Uint8Array): PictureClaim {
  const le = b[0] === 0x49;
  const u16 = (i: number) => (le ? u16le(b, i) : u16be(b, i));
  const u32 = (i: number) => (le ? u32le(b, i) : u32be(b, i));
  let width = 0;
  let height = 0;
  const seen = new Set<number>();
  for (let ifd = u32(4); ifd > 0 && ifd + 2 <= b.length && !seen.has(ifd) && seen.size < 64; ) {
    seen.add(ifd);
    const n = u16(ifd);
    let w = 0;
    let h = 0;
    for (let k = 0; k < n; k++) {
      const e = ifd + 2 + k * 12;
      if (e + 12 > b.length) break;
      const tag = u16(e);
      if (tag !== 256 && tag !== 257) continue;
      const value = u16(e + 2) === 3 ? u16(e + 8) : u32(e + 8);
      if (tag === 256) w = value;
      else h = value;
    }
    width = Math.max(width, w);
    height = Math.max(height, h);
    const next = ifd + 2 + n * 12;
    ifd = next + 4 <= b.length ? u32(next) : 0;
  }
  return { format: 'tiff', width, height };
}

const HEIF_BRANDS = new Set(['heic', 'heix', 'heim', 'heis', 'hevc', 'hevx', 'mif1', 'msf1', 'mif2']);
const AVIF_BRANDS = new Set(['avif', 'avis']);

/** AVIF and HEIF: the largest 'ispe' (a grid's whole picture among them). */
function isoImageClaim(b: Uint8Array): PictureClaim | null {
  const ftypSize = u32be(b, 0);
  if (ascii(b, 4, 4) !== 'ftyp' || ftypSize < 16 || ftypSize > b.length) return null;
  const brands = [ascii(b, 8, 4)];
  for (let i = 16; i + 4 <= ftypSize; i += 4) brands.push(ascii(b, i, 4));
  const format: PictureFormat | null = brands.some((x) => AVIF_BRANDS.has(x)) ? 'avif' : brands.some((x) => HEIF_BRANDS.has(x)) ? 'heif' : null;
  if (!format) return null;
  let width = 0;
  let height = 0;
  const walk = (start: number, end: number, depth: number) => {
    for (let i = start; i + 8 <= end && depth < 6; ) {
      let size = u32be(b, i);
      const type = ascii(b, i + 4, 4);
      let body = i + 8;
      if (size === 1) {
        if (i + 16 > end) return;
        size = u32be(b, i + 8) * 2 ** 32 + u32be(b, i + 12);
        body = i + 16;
      } else if (size === 0) size = end - i;
      if (size < body - i) return;
      const stop = Math.min(end, i + size);
      if (type === 'meta') walk(body + 4, stop, depth + 1);
      else if (type === 'iprp' || type === 'ipco') walk(body, stop, depth + 1);
      else if (type === 'ispe' && body + 12 <= stop) {
        width = Math.max(width, u32be(b, body + 4));
        height = Math.max(height, u32be(b, body + 8));
      }
      i += size;
    }
  };
  walk(0, b.length, 0);
  return { format, width, height };
}

/** ICO and CUR: the largest entry, an embedded PNG or BMP by its own header. */
function icoClaim(b: Uint8Array): PictureClaim {
  let width = 0;
  let height = 0;
  const n = u16le(b, 4);
  for (let k = 0; k < n && 6 + k * 16 + 16 <= b.length; k++) {
    const e = 6 + k * 16;
    let w = b[e] || 256;
    let h = b[e + 1] || 256;
    const at = u32le(b, e + 12);
    if (startsWith(b, PNG_SIGNATURE, at)) [w, h] = pngSize(b, at);
    else if (at + 12 <= b.length && u32le(b, at) >= 12) {
      const dib = u32le(b, at);
      const bw = dib === 12 ? u16le(b, at + 4) : Math.abs(i32le(b, at + 4));
      const bh = dib === 12 ? u16le(b, at + 6) : Math.abs(i32le(b, at + 8));
      w = Math.max(w, bw);
      h = Math.max(h, Math.ceil(bh / 2));
    }
    width = Math.max(width, w);
    height = Math.max(height, h);
  }
  return { format: 'ico', width, height };
}

const ICNS_SIDES: Readonly<Record<string, number>> = {
  is32: 16, s8mk: 16, il32: 32, l8mk: 32, ih32: 48, h8mk: 48, it32: 128, t8mk: 128,
  icp4: 16, icp5: 32, icp6: 64, ic07: 128, ic08: 256, ic09: 512, ic10: 1024,
  ic11: 32, ic12: 64, ic13: 256, ic14: 512, ic04: 16, ic05: 32,
};

/** ICNS: the largest icon, an embedded PNG by its own header. */
function icnsClaim(b: Uint8Array): PictureClaim {
  let side = 0;
  let width = 0;
  let height = 0;
  const end = Math.min(b.length, u32be(b, 4));
  for (let i = 8; i + 8 <= end; ) {
    const len = u32be(b, i + 4);
    if (len < 8) break;
    side = Math.max(side, ICNS_SIDES[ascii(b, i, 4)] ?? 0);
    if (startsWith(b, PNG_SIGNATURE, i + 8)) {
      const [w, h] = pngSize(b, i + 8);
      width = Math.max(width, w);
      height = Math.max(height, h);
    }
    i += len;
  }
  return { format: 'icns', width: Math.max(width, side), height: Math.max(height, side) };
}

/** TGA has no signature: a header that holds together, with its sides. */
function tgaClaim(b: Uint8Array): PictureClaim | null {
  if (b.length < 18) return null;
  const colorMap = b[1];
  const kind = b[2];
  const depth = b[16];
  if (colorMap > 1 || ![1, 2, 3, 9, 10, 11].includes(kind) || ![8, 15, 16, 24, 32].includes(depth)) return null;
  if ((kind === 1 || kind === 9) !== (colorMap === 1)) return null;
  const width = u16le(b, 12);
  const height = u16le(b, 14);
  if (width === 0 || height === 0) return null;
  return { format: 'tga', width, height };
}

/** JPEG XL's size header, from its codestream (bare or in a 'jxlc'/'jxlp' box). */
function jxlClaim(b: Uint8Array): PictureClaim {
  let at = 0;
  if (!(b[0] === 0xff && b[1] === 0x0a)) {
    at = -1;
    for (let i = 0; i + 8 <= b.length; ) {
      const size = u32be(b, i);
      const type = ascii(b, i + 4, 4);
      if (type === 'jxlc') at = i + 8;
      else if (type === 'jxlp') at = i + 12;
      if (at >= 0 || size < 8) break;
      i += size;
    }
    if (at < 0 || b[at] !== 0xff || b[at + 1] !== 0x0a) return { format: 'jxl', width: 0, height: 0 };
  }
  let bit = (at + 2) * 8;
  const read = (n: number) => {
    let v = 0;
    for (let k = 0; k < n; k++, bit++) v |= ((b[bit >> 3] >> (bit & 7)) & 1) << k;
    return v >>> 0;
  };
  const size32 = () => [9, 13, 18, 30][read(2)];
  const ratio = (r: number, h: number) => [0, h, Math.floor((h * 12) / 10), Math.floor((h * 4) / 3), Math.floor((h * 3) / 2), Math.floor((h * 16) / 9), Math.floor((h * 5) / 4), h * 2][r];
  let height: number;
  let width: number;
  if (read(1)) {
    height = (read(5) + 1) * 8;
    const r = read(3);
    width = r ? ratio(r, height) : (read(5) + 1) * 8;
  } else {
    height = read(size32()) + 1;
    const r = read(3);
    width = r ? ratio(r, height) : read(size32()) + 1;
  }
  return { format: 'jxl', width, height };
}

/** What the bytes are, from the bytes alone (never a name), and the size they claim. */
export function claimOfPicture(b: Uint8Array): PictureClaim {
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return jpegClaim(b);
  if (startsWith(b, PNG_SIGNATURE)) {
    const [width, height] = pngSize(b);
    return { format: 'png', width, height };
  }
  const head = ascii(b, 0, 6);
  if (head === 'GIF87a' || head === 'GIF89a') return b.length >= 13 ? gifClaim(b) : { format: 'gif', width: 0, height: 0 };
  if (head.startsWith('BM') && b.length >= 26) {
    const [width, height] = bmpSize(b);
    return { format: 'bmp', width, height };
  }
  if (ascii(b, 0, 4) === 'RIFF' && ascii(b, 8, 4) === 'WEBP') return webpClaim(b);
  if (b.length >= 8 && ((b[0] === 0x49 && b[1] === 0x49 && b[2] === 42 && b[3] === 0) || (b[0] === 0x4d && b[1] === 0x4d && b[2] === 0 && b[3] === 42))) return tiffClaim(b);
  const iso = b.length >= 16 ? isoImageClaim(b) : null;
  if (iso) return iso;
  if (b.length >= 6 && b[0] === 0 && b[1] === 0 && (b[2] === 1 || b[2] === 2) && b[3] === 0 && u16le(b, 4) > 0) return icoClaim(b);
  if (ascii(b, 0, 4) === 'icns') return icnsClaim(b);
  if ((b[0] === 0xff && b[1] === 0x0a) || (u32be(b, 0) === 12 && ascii(b, 4, 4) === 'JXL ')) return jxlClaim(b);
  return tgaClaim(b) ?? { format: 'unknown', width: 0, height: 0 };
}

/**
 * Whether decoding a claimed picture stays within the budget: no side past
 * the cap, the stored pixels within the cap's square, and the decoded pixels
 * (twice: the picture and a drawn copy) plus a progressive JPEG's
 * coefficients within the bytes. `denom` is the scale a JPEG is decoded at
 * (1: whole, as the web view decodes it).
 */
export function withinBudget(claim: PictureClaim, denom = 1): boolean {
  const { width: w, height: h } = claim;
  if (!(w > 0 && h > 0)) return false;
  const dw = Math.ceil(w / denom);
  const dh = Math.ceil(h / denom);
  const coefficients = claim.format === 'jpeg' && claim.progressive ? w * h * 2 * (claim.components ?? 4) : 0;
  return (
    w * h <= MAX_PICTURE_SIDE * MAX_PICTURE_SIDE &&
    dw <= MAX_PICTURE_SIDE &&
    dh <= MAX_PICTURE_SIDE &&
    dw * dh * BYTES_PER_PIXEL * COPIES + coefficients <= DECODE_BUDGET_BYTES
  );
}

/** The refusal's words for a picture claiming w × h. */
export function tooLargeText(width: number, height: number): string {
  return `${IMAGE_TOO_LARGE}（${width}×${height}）`;
}

/** True for a refusal of a picture too large to decode (the shell's or the page's). */
export function isImageTooLarge(error: unknown): boolean {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : '';
  return text.startsWith(IMAGE_TOO_LARGE);
}

/**
 * An early refusal, before the shell is asked: the refusal's words when the
 * bytes claim a picture past the budget, else null. Null admits nothing:
 * whatever the bytes claim, only the shell's decoder says what they are.
 */
export function earlyRefusal(bytes: Uint8Array, jpegWhole = false): string | null {
  const claim = claimOfPicture(bytes);
  if (!(claim.width > 0 && claim.height > 0)) return null;
  // The shell decodes a JPEG at an eighth where it may, and counts a
  // progressive one's coefficients only when its decoder runs out: refused
  // here only when even that is past the budget, so a camera's photo is never
  // refused for a size the shell would decode it at.
  const within = claim.format === 'jpeg' && !jpegWhole ? withinBudget({ ...claim, progressive: false }, 8) : withinBudget(claim);
  return within ? null : tooLargeText(claim.width, claim.height);
}

/** A base64 data URL of bytes of this type. */
export function dataUrlOf(bytes: Uint8Array, type: string): string {
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i += 0x8000) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000) as unknown as number[]));
  }
  return `data:${type};base64,${btoa(parts.join(''))}`;
}

/** The bytes of a base64 data URL; null for any other address. */
export function dataUrlBytes(url: string): Uint8Array | null {
  const m = /^data:[^,]*;base64,/i.exec(url);
  if (!m) return null;
  try {
    const text = atob(url.slice(m[0].length));
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}
