// Every stream of a PDF that pdf.js may decode while reading text, decoded
// here first under a cap: pdf.js itself decodes a stream whole, without bound.
import { cappedInflate, inflateWhole } from './inflate';
import { openStandard, PdfRef, readValue, type PdfValue, type StreamDecrypt } from './pdfCrypt';

export interface PdfScan {
  /** The first stream found past the cap, by its byte offset; null when all fit. */
  overAt: number | null;
  /** Bytes all checked streams decoded to. */
  decoded: number;
  /** Encrypted, and the empty password does not open it: nothing was checked. */
  locked: boolean;
}

const latin1 = new TextDecoder('latin1');
const isSpace = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09 || c === 0x0c || c === 0x00;

function indexOfBytes(bytes: Uint8Array, word: Uint8Array, from: number): number {
  const first = word[0];
  for (let at = bytes.indexOf(first, from); at >= 0 && at + word.length <= bytes.length; at = bytes.indexOf(first, at + 1)) {
    let k = 1;
    while (k < word.length && bytes[at + k] === word[k]) k++;
    if (k === word.length) return at;
  }
  return -1;
}

const STREAM = new TextEncoder().encode('stream');
const ENDSTREAM = new TextEncoder().encode('endstream');
/** Longest stream dictionary looked back over. */
const MAX_DICT = 64 * 1024;

/** The dictionary ending just before `at` (the `stream` keyword) and where it starts, or null. */
function dictBefore(bytes: Uint8Array, at: number): { dict: string; start: number } | null {
  let end = at - 1;
  // pdf.js also takes "stream" after comments following the dictionary.
  for (let lines = 0; ; lines++) {
    while (end >= 0 && isSpace(bytes[end])) end--;
    if (end >= 1 && bytes[end] === 0x3e && bytes[end - 1] === 0x3e) break;
    if (lines === 16) return null;
    let start = end;
    while (start > 0 && bytes[start - 1] !== 0x0a && bytes[start - 1] !== 0x0d) start--;
    const percent = bytes.subarray(start, end + 1).indexOf(0x25);
    if (percent < 0) return null;
    end = start + percent - 1;
  }
  // Back to the matching "<<", nested dictionaries counted.
  let depth = 0;
  const lowest = Math.max(0, end - MAX_DICT);
  for (let k = end; k > lowest; k--) {
    if (bytes[k] === 0x3e && bytes[k - 1] === 0x3e) {
      depth++;
      k--;
    } else if (bytes[k] === 0x3c && bytes[k - 1] === 0x3c) {
      depth--;
      k--;
      if (depth === 0) return { dict: decodeNames(latin1.decode(bytes.subarray(k, end + 1))), start: k };
    }
  }
  return null;
}

/** Names with their #xx escapes decoded, as pdf.js reads them ("/Fl#61teDecode" is FlateDecode). */
function decodeNames(text: string): string {
  if (!text.includes('#')) return text;
  return text.replace(/\/[^\s/[\]<>()%{}]*/g, (name) =>
    name.replace(/#([0-9a-fA-F]{2})/g, (_, h: string) => String.fromCharCode(parseInt(h, 16))));
}

const isDelimiter = (c: number) => isSpace(c) || c === 0x2f || c === 0x5b || c === 0x5d || c === 0x3c || c === 0x3e || c === 0x28 || c === 0x29 || c === 0x25;
const CONTENT_KEYS = new Set(['/Contents', '/CharProcs']);
const LOOKED_FOR = new Set([...CONTENT_KEYS, '/Encrypt', '/ID']);

interface Keys {
  /**
   * Objects the file names as page contents or Type 3 glyphs: pdf.js decodes
   * these as content whatever their dictionary says, so one of them calling
   * itself an image is checked all the same.
   */
  contents: Set<number>;
  /** Values given to /Encrypt and /ID wherever they appear. */
  encrypt: PdfValue[];
  ids: PdfValue[];
}

/** Lengths of the keys looked for: other names without escapes are passed over undecoded. */
const KEY_LENGTHS = new Set([...LOOKED_FOR].map((k) => k.length));

/** The values of the keys looked for, wherever in `bytes` they are written. */
async function findKeys(bytes: Uint8Array, keys: Keys, pause: () => Promise<void>): Promise<void> {
  for (let at = bytes.indexOf(0x2f), seen = 0; at >= 0; at = bytes.indexOf(0x2f, at + 1)) {
    if (++seen % 4096 === 0) await pause();
    let end = at + 1;
    while (end < bytes.length && end - at < 40 && !isDelimiter(bytes[end])) end++;
    if (end - at < 3) continue;
    if (!KEY_LENGTHS.has(end - at) && bytes.subarray(at, end).indexOf(0x23) < 0) continue;
    const key = decodeNames(latin1.decode(bytes.subarray(at, end)));
    if (!LOOKED_FOR.has(key)) continue;
    // Most values are short: the longest a dictionary may be is read only for one that is not.
    for (const span of [1024, MAX_DICT]) {
      const after = latin1.decode(bytes.subarray(end, end + span));
      if (key === '/Encrypt' || key === '/ID') {
        const value = readValue(after, 0)?.value;
        if (value === undefined && span < MAX_DICT) continue;
        if (value !== undefined) (key === '/ID' ? keys.ids : keys.encrypt).push(value);
        break;
      }
      const value = /^\s*(\d+\s+\d+\s+R|\[[^\]]*\]|<<(?:[^>]|>(?!>))*>>)/.exec(after)?.[1];
      if (value === undefined && span < MAX_DICT) continue;
      for (const [, n] of (value ?? '').matchAll(/(\d+)\s+\d+\s+R/g)) keys.contents.add(Number(n));
      break;
    }
  }
}

/** The object number and generation of the object whose dictionary starts at `at`, or null. */
function objectBefore(bytes: Uint8Array, at: number): { num: number; gen: number } | null {
  const head = latin1.decode(bytes.subarray(Math.max(0, at - 64), at));
  const m = /(\d+)\s+(\d+)\s+obj\s*$/.exec(head);
  return m ? { num: Number(m[1]), gen: Number(m[2]) } : null;
}

/** Objects kept in object streams, by number: their text and where it starts. */
type Packed = Map<number, { text: string; at: number }>;

/** The text of object `num` `gen` from its first "obj" in the file or an object stream, from just past its header. */
function objectText(bytes: Uint8Array, packed: Packed, num: number, gen: number): string | null {
  const obj = indexOfBytes(bytes, new TextEncoder().encode(`${num} ${gen} obj`), 0);
  if (obj >= 0) return latin1.decode(bytes.subarray(obj, obj + MAX_DICT)).replace(/^\d+\s+\d+\s+obj/, '');
  const kept = packed.get(num);
  return kept && gen === 0 ? kept.text.slice(kept.at, kept.at + MAX_DICT) : null;
}

/** Filter names of a stream dictionary, an indirect one looked up in the file. */
function filtersOf(dict: string, bytes: Uint8Array, packed: Packed): string[] {
  const m = /\/Filter\s*(\/[^\s/[\]<>()]+|\[[^\]]*\]|(\d+)\s+(\d+)\s+R)/.exec(dict);
  if (!m) return [];
  let value = m[1];
  if (m[2] !== undefined) {
    const text = objectText(bytes, packed, Number(m[2]), Number(m[3]));
    if (text === null) return [];
    value = /^\s*(\/[^\s/[\]<>()]+|\[[^\]]*\])/.exec(text)?.[1] ?? '';
  }
  return decodeNames(value).match(/\/[^\s/[\]<>()]+/g)?.map((n) => n.slice(1)) ?? [];
}

/** Bytes out of one filter, at most `cap`; null past it; undefined for a filter not decoded here. */
type Stage = (data: Uint8Array, cap: number, keep: boolean) => { size: number; data: Uint8Array | null } | null | undefined;

const flate: Stage = (data, cap, keep) => {
  if (keep) {
    const out = inflateWhole(data, cap, true);
    return out && { size: out.length, data: out };
  }
  const got = cappedInflate(data, cap, { zlib: true });
  return got.over ? null : { size: got.bytes, data: null };
};

/** LZW as PDF writes it (early change on), written into `out` when given; its size, or null past `cap`. */
function lzwRun(data: Uint8Array, cap: number, out: Uint8Array | null): number | null {
  const prefix = new Int32Array(4096).fill(-1);
  const suffix = new Uint8Array(4096);
  const length = new Int32Array(4096);
  for (let k = 0; k < 256; k++) {
    suffix[k] = k;
    length[k] = 1;
  }
  let size = 0;
  let next = 258;
  let width = 9;
  let previous = -1;
  let bits = 0;
  let held = 0;
  const firstByte = (code: number) => {
    let c = code;
    while (prefix[c] >= 0) c = prefix[c];
    return suffix[c];
  };
  for (let at = 0; at < data.length; at++) {
    held = ((held << 8) | data[at]) & 0xffffff;
    bits += 8;
    while (bits >= width) {
      bits -= width;
      const code = (held >>> bits) & ((1 << width) - 1);
      if (code === 256) {
        next = 258;
        width = 9;
        previous = -1;
        continue;
      }
      if (code === 257 || code > next || (code === next && previous < 0)) return size;
      if (previous >= 0 && next < 4096) {
        prefix[next] = previous;
        suffix[next] = firstByte(code === next ? previous : code);
        length[next] = length[previous] + 1;
        next++;
      }
      if (size + length[code] > cap) return null;
      if (out) for (let c = code, k = size + length[code] - 1; k >= size; k--, c = prefix[c]) out[k] = suffix[c];
      size += length[code];
      previous = code;
      if (next + 1 >= 1 << width && width < 12) width++;
    }
  }
  return size;
}

/** Runs a filter twice when its bytes are needed: once to size them, once to write them. */
const sized = (run: (data: Uint8Array, cap: number, out: Uint8Array | null) => number | null): Stage => (data, cap, keep) => {
  const size = run(data, cap, null);
  if (size === null) return null;
  if (!keep) return { size, data: null };
  const out = new Uint8Array(size);
  run(data, cap, out);
  return { size, data: out };
};

const hexValue = (c: number) => (c >= 0x30 && c <= 0x39 ? c - 0x30 : c >= 0x41 && c <= 0x46 ? c - 55 : c >= 0x61 && c <= 0x66 ? c - 87 : -1);

function asciiHexRun(data: Uint8Array, _cap: number, out: Uint8Array | null): number {
  let digits = 0;
  for (const c of data) {
    if (c === 0x3e) break;
    const v = hexValue(c);
    if (v < 0) continue;
    if (out) out[digits >> 1] = digits & 1 ? out[digits >> 1] | v : v << 4;
    digits++;
  }
  return (digits + 1) >> 1;
}

function ascii85Run(data: Uint8Array, cap: number, out: Uint8Array | null): number | null {
  let size = 0;
  let value = 0;
  let n = 0;
  const put = (v: number, count: number) => {
    if (out) for (let k = 0; k < count; k++) out[size + k] = (v >>> (24 - 8 * k)) & 255;
    size += count;
  };
  for (const c of data) {
    if (c === 0x7e) break;
    if (isSpace(c)) continue;
    if (c === 0x7a && n === 0) {
      put(0, 4);
    } else if (c >= 0x21 && c <= 0x75) {
      value = value * 85 + (c - 33);
      if (++n < 5) continue;
      put(value >>> 0, 4);
      value = 0;
      n = 0;
    }
    if (size > cap) return null;
  }
  if (n > 1) {
    const count = n - 1;
    for (; n < 5; n++) value = value * 85 + 84;
    put(value >>> 0, count);
  }
  return size > cap ? null : size;
}

function runLengthRun(data: Uint8Array, cap: number, out: Uint8Array | null): number | null {
  let size = 0;
  for (let at = 0; at < data.length;) {
    const n = data[at++];
    if (n === 128) break;
    const count = n < 128 ? n + 1 : 257 - n;
    if (size + count > cap) return null;
    if (out) {
      if (n < 128) out.set(data.subarray(at, at + count), size);
      else out.fill(data[at], size, size + count);
    }
    size += count;
    at += n < 128 ? count : 1;
  }
  return size;
}

const STAGES = new Map<string, Stage>([
  ['FlateDecode', flate], ['Fl', flate],
  ['LZWDecode', sized(lzwRun)], ['LZW', sized(lzwRun)],
  ['ASCIIHexDecode', sized(asciiHexRun)], ['AHx', sized(asciiHexRun)],
  ['ASCII85Decode', sized(ascii85Run)], ['A85', sized(ascii85Run)],
  ['RunLengthDecode', sized(runLengthRun)], ['RL', sized(runLengthRun)],
]);

/** One stream of the file: its dictionary, where its data runs, and the object holding it. */
interface Stream {
  dict: string;
  start: number;
  end: number;
  object: { num: number; gen: number } | null;
}

/** Every stream pdf.js may find: a dictionary, then "stream", its data running to "endstream" or its length. */
async function findStreams(bytes: Uint8Array, pause: () => Promise<void>): Promise<Stream[]> {
  const streams: Stream[] = [];
  for (let at = indexOfBytes(bytes, STREAM, 0); at >= 0; at = indexOfBytes(bytes, STREAM, at + STREAM.length)) {
    await pause();
    if (at >= 3 && bytes[at - 3] === 0x65 && bytes[at - 2] === 0x6e && bytes[at - 1] === 0x64) continue; // endstream
    const found = dictBefore(bytes, at);
    if (found === null) continue;
    const { dict } = found;
    let start = at + STREAM.length;
    if (bytes[start] === 0x0d) start++;
    if (bytes[start] === 0x0a) start++;
    const endWord = indexOfBytes(bytes, ENDSTREAM, start);
    if (endWord > at) at = endWord;
    // pdf.js trusts a direct length that ends at "endstream", so the data may
    // run past a false "endstream" inside it; with any other length the
    // decoders stop at their own end marker.
    const length = /\/Length\s+(\d+)\b(?!\s+\d+\s+R)/.exec(dict);
    const end = Math.min(length ? Math.max(start + Number(length[1]), endWord) : bytes.length, bytes.length);
    streams.push({ dict, start, end, object: objectBefore(bytes, found.start) });
  }
  return streams;
}

/** A value with its reference followed, one level. */
function resolve(value: PdfValue | undefined, bytes: Uint8Array, packed: Packed): PdfValue | undefined {
  if (!(value instanceof PdfRef)) return value;
  const text = objectText(bytes, packed, value.num, value.gen);
  return text === null ? undefined : readValue(text, 0)?.value;
}

const same = (a: PdfValue[]) => a.every((v) => JSON.stringify(v, replacer) === JSON.stringify(a[0], replacer));
function replacer(_key: string, v: unknown): unknown {
  if (v instanceof Map) return [...v.entries()];
  if (v instanceof Uint8Array) return Array.from(v);
  return v;
}

/** Different file identifiers tried at most. */
const MAX_IDS = 4;

/**
 * How the file's streams are decrypted: null for a file without encryption,
 * 'locked' for one the empty password does not open (or a handler pdf.js
 * does not open), which pdf.js must not see unchecked.
 */
async function encryption(bytes: Uint8Array, keys: Keys, packed: Packed): Promise<StreamDecrypt | 'locked' | null> {
  if (!keys.encrypt.length) return null;
  // Several different /Encrypt entries: which one pdf.js takes cannot be told.
  if (!same(keys.encrypt)) return 'locked';
  const dict = resolve(keys.encrypt[0], bytes, packed);
  if (!(dict instanceof Map)) return 'locked';
  // A dictionary written again later in the file, differently: which one pdf.js takes cannot be told.
  const where = keys.encrypt[0];
  if (where instanceof PdfRef) {
    const header = new TextEncoder().encode(`${where.num} ${where.gen} obj`);
    const versions: PdfValue[] = [];
    for (let at = indexOfBytes(bytes, header, 0); at >= 0; at = indexOfBytes(bytes, header, at + 1)) {
      const value = readValue(latin1.decode(bytes.subarray(at + header.length, at + header.length + MAX_DICT)), 0)?.value;
      if (value instanceof Map) versions.push(value);
    }
    if (!same(versions)) return 'locked';
  }
  for (const [key, value] of dict) dict.set(key, resolve(value, bytes, packed) ?? null);
  const cf = dict.get('CF');
  if (cf instanceof Map) for (const [key, value] of cf) cf.set(key, resolve(value, bytes, packed) ?? null);
  // The key depends on the file's first identifier (not for AES-256): one
  // opening the file with each identifier written in it, or none. A file
  // naming many is not tried with each.
  const ids = new Map<string, Uint8Array>();
  if (dict.get('V') !== 5) {
    const written = new Map(keys.ids.map((v) => [JSON.stringify(v, replacer), v]));
    if (written.size > MAX_IDS) return 'locked';
    for (const value of [...written.values()].map((v) => resolve(v, bytes, packed))) {
      const first = Array.isArray(value) ? resolve(value[0], bytes, packed) : undefined;
      if (first instanceof Uint8Array) ids.set(latin1.decode(first), first);
    }
  }
  if (!ids.size) ids.set('', new Uint8Array(0));
  const opened = await Promise.all([...ids.values()].map((id) => openStandard(dict, id)));
  if (opened.some((o) => o === null)) return 'locked';
  return opened[0] ?? 'locked';
}

const IMAGE_CODECS = new Set(['DCT', 'DCTDecode', 'JPX', 'JPXDecode', 'CCF', 'CCITTFaxDecode', 'JBIG2Decode']);

/** Bytes all filters of a stream put out, under `cap` each: null past it; `keep` keeps the last output. */
function decodeChain(data: Uint8Array, filters: string[], cap: number, keep: boolean): { sizes: number[]; data: Uint8Array | null } | null {
  const sizes: number[] = [];
  let at: Uint8Array | null = data;
  for (let k = 0; k < filters.length && at; k++) {
    const stage = STAGES.get(filters[k]);
    if (!stage && IMAGE_CODECS.has(filters[k])) return { sizes, data: null }; // not decoded for text
    if (!stage) continue; // pdf.js passes a filter it does not know over, the next one still runs
    const out = stage(at, cap, keep || k < filters.length - 1);
    if (out === undefined) return { sizes, data: null };
    if (out === null) return null;
    sizes.push(out.size);
    at = out.data;
  }
  return { sizes, data: filters.length ? at : data };
}

/** Objects of an object stream: the numbers and offsets at its head, each object's text at /First plus its offset. */
function unpack(dict: string, data: Uint8Array, packed: Packed): void {
  const n = Number(/\/N\s+(\d+)/.exec(dict)?.[1] ?? NaN);
  const first = Number(/\/First\s+(\d+)/.exec(dict)?.[1] ?? NaN);
  if (!Number.isInteger(n) || !Number.isInteger(first)) return;
  const text = latin1.decode(data);
  const head = text.slice(0, first).trim().split(/[\s\0]+/).map(Number);
  for (let k = 0; k + 1 < head.length && k < 2 * n; k += 2) {
    if (Number.isInteger(head[k]) && Number.isInteger(head[k + 1])) packed.set(head[k], { text, at: first + head[k + 1] });
  }
}

/**
 * Decodes, under `cap` bytes per filter's output, every stream pdf.js may
 * decode for text: all but images (pdf.js leaves those alone unless it
 * renders). Stops at the first stream past the cap, or once `total` bytes
 * were decoded in all. An encrypted file's streams are decrypted first; one
 * the empty password does not open is `locked`, its streams left unchecked.
 */
export async function scanPdfStreams(bytes: Uint8Array, cap: number, total: number): Promise<PdfScan> {
  const scan: PdfScan = { overAt: null, decoded: 0, locked: false };
  let since = Date.now();
  // This runs beside the interface: let it draw between streams.
  const pause = async () => {
    if (Date.now() - since > 40) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      since = Date.now();
    }
  };
  const streams = await findStreams(bytes, pause);
  const keys: Keys = { contents: new Set(), encrypt: [], ids: [] };
  await findKeys(bytes, keys, pause);
  const packed: Packed = new Map();
  const crypt = await encryption(bytes, keys, packed);
  if (crypt === 'locked') {
    scan.locked = true;
    return scan;
  }
  /** The stream's bytes as they are and, in an encrypted file, decrypted: pdf.js reads some streams (cross-reference ones) as they are. */
  const versions = async (s: Stream) => {
    const raw = bytes.subarray(s.start, s.end);
    if (!crypt || !s.object) return [raw];
    const plain = await crypt(raw, s.object.num, s.object.gen);
    return plain ? [plain, raw] : [raw];
  };
  const count = (s: Stream, sizes: number[]) => {
    for (const size of sizes) {
      scan.decoded += size;
      if (scan.decoded > total) {
        scan.overAt = s.start;
        return false;
      }
    }
    return true;
  };
  // Object streams first: the page dictionaries and filters kept in them name
  // the content streams checked below.
  const objectStreams = new Set<Stream>();
  let kept = 0;
  for (const s of streams) {
    if (!/\/Type\s*\/ObjStm\b/.test(s.dict)) continue;
    await pause();
    objectStreams.add(s);
    const filters = filtersOf(s.dict, bytes, packed);
    for (const [k, data] of (await versions(s)).entries()) {
      const out = decodeChain(data, filters, cap, k === 0);
      if (out === null) {
        scan.overAt = s.start;
        return scan;
      }
      if (!count(s, out.sizes)) return scan;
      if (k === 0 && out.data) {
        // Their text is kept for looking objects up: no more than one stream's cap of it.
        kept += out.data.length;
        if (kept > cap) {
          scan.overAt = s.start;
          return scan;
        }
        unpack(s.dict, out.data, packed);
        await findKeys(out.data, keys, pause);
      }
    }
  }
  for (const s of streams) {
    if (objectStreams.has(s)) continue;
    await pause();
    const filters = filtersOf(s.dict, bytes, packed);
    if (!filters.some((f) => STAGES.has(f))) continue;
    if (/\/Subtype\s*\/Image\b/.test(s.dict) && !keys.contents.has(s.object?.num ?? -1)) continue;
    for (const data of await versions(s)) {
      const out = decodeChain(data, filters, cap, false);
      if (out === null) {
        scan.overAt = s.start;
        return scan;
      }
      if (!count(s, out.sizes)) return scan;
    }
  }
  return scan;
}
