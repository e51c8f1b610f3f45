// The Standard security handler of PDF, opened with the empty user password
// (files encrypted only to restrict printing or copying), so their streams
// can be checked under the cap like any other before pdf.js decodes them.

// ---- MD5 and RC4 ------------------------------------------------------------

const MD5_SHIFT = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
const MD5_K = Array.from({ length: 64 }, (_, i) => Math.floor(Math.abs(Math.sin(i + 1)) * 2 ** 32) >>> 0);

export function md5(data: Uint8Array): Uint8Array {
  const padded = new Uint8Array(((data.length + 8) >> 6) * 64 + 64);
  padded.set(data);
  padded[data.length] = 0x80;
  const view = new DataView(padded.buffer);
  view.setUint32(padded.length - 8, (data.length * 8) >>> 0, true);
  view.setUint32(padded.length - 4, Math.floor(data.length / 0x20000000), true);
  let a0 = 0x67452301;
  let b0 = 0xefcdab89;
  let c0 = 0x98badcfe;
  let d0 = 0x10325476;
  const m = new Uint32Array(16);
  for (let block = 0; block < padded.length; block += 64) {
    for (let k = 0; k < 16; k++) m[k] = view.getUint32(block + 4 * k, true);
    let a = a0;
    let b = b0;
    let c = c0;
    let d = d0;
    for (let i = 0; i < 64; i++) {
      let f: number;
      let g: number;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) & 15;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) & 15;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) & 15;
      }
      const sum = (a + f + MD5_K[i] + m[g]) | 0;
      const s = MD5_SHIFT[(i >> 4) * 4 + (i & 3)];
      a = d;
      d = c;
      c = b;
      b = (b + ((sum << s) | (sum >>> (32 - s)))) | 0;
    }
    a0 = (a0 + a) | 0;
    b0 = (b0 + b) | 0;
    c0 = (c0 + c) | 0;
    d0 = (d0 + d) | 0;
  }
  const out = new Uint8Array(16);
  const outView = new DataView(out.buffer);
  [a0, b0, c0, d0].forEach((v, k) => outView.setUint32(4 * k, v >>> 0, true));
  return out;
}

export function rc4(key: Uint8Array, data: Uint8Array): Uint8Array {
  const s = new Uint8Array(256);
  for (let i = 0; i < 256; i++) s[i] = i;
  for (let i = 0, j = 0; i < 256; i++) {
    j = (j + s[i] + key[i % key.length]) & 255;
    [s[i], s[j]] = [s[j], s[i]];
  }
  const out = new Uint8Array(data.length);
  for (let k = 0, i = 0, j = 0; k < data.length; k++) {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    const t = s[i];
    s[i] = s[j];
    s[j] = t;
    out[k] = data[k] ^ s[(s[i] + s[j]) & 255];
  }
  return out;
}

// ---- AES and SHA through WebCrypto ------------------------------------------

const subtle = (): SubtleCrypto => {
  const s = globalThis.crypto?.subtle;
  if (!s) throw new Error('no WebCrypto');
  return s;
};

/** Our arrays never sit on shared memory. */
const bs = (b: Uint8Array) => b as Uint8Array<ArrayBuffer>;

/** Ciphertext decrypted per WebCrypto call: a stream is never copied whole on its way. */
const AES_CHUNK = 1024 * 1024;

/** AES-CBC decryption without a padding check: pdf.js strips padding only when it is well formed. */
export async function aesCbcDecrypt(key: Uint8Array, iv: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  const body = data.subarray(0, data.length - (data.length % 16));
  const out = new Uint8Array(body.length);
  if (!body.length) return out;
  const k = await subtle().importKey('raw', bs(key), 'AES-CBC', false, ['encrypt', 'decrypt']);
  for (let at = 0; at < body.length; at += AES_CHUNK) {
    const chunk = body.subarray(at, at + AES_CHUNK);
    // WebCrypto insists on padding: one more block, made to decrypt to a full
    // padding block after the chunk's last one, lets every real block through.
    const last = chunk.slice(chunk.length - 16);
    const tail = new Uint8Array(await subtle().encrypt({ name: 'AES-CBC', iv: last }, k, new Uint8Array(0)));
    const whole = new Uint8Array(chunk.length + 16);
    whole.set(chunk);
    whole.set(tail.subarray(0, 16), chunk.length);
    const chainIv = at ? body.slice(at - 16, at) : bs(iv);
    out.set(new Uint8Array(await subtle().decrypt({ name: 'AES-CBC', iv: chainIv }, k, whole)), at);
  }
  return out;
}

/** AES-CBC encryption of whole blocks, no padding added. */
async function aesCbcEncrypt(key: Uint8Array, iv: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  const k = await subtle().importKey('raw', bs(key), 'AES-CBC', false, ['encrypt']);
  return new Uint8Array(await subtle().encrypt({ name: 'AES-CBC', iv: bs(iv) }, k, bs(data))).subarray(0, data.length);
}

const sha = async (name: string, data: Uint8Array) => new Uint8Array(await subtle().digest(name, bs(data)));

/** Padding as pdf.js takes it off the end of an AES stream. */
function unpad(data: Uint8Array): Uint8Array {
  const n = data[data.length - 1];
  if (!data.length || n > 16 || n > data.length) return data;
  for (let k = data.length - n; k < data.length; k++) if (data[k] !== n) return data;
  return data.subarray(0, data.length - n);
}

// ---- PDF objects --------------------------------------------------------------

export class PdfName {
  constructor(readonly name: string) {}
}
export class PdfRef {
  constructor(readonly num: number, readonly gen: number) {}
}
export type PdfValue = number | boolean | null | PdfName | PdfRef | Uint8Array | PdfValue[] | Map<string, PdfValue>;

const SPACE = /[\s\0]/;
const DELIM = /[\s\0/[\]<>()%{}]/;
const ESCAPES: Record<string, number> = { n: 10, r: 13, t: 9, b: 8, f: 12 };

/** One object of PDF syntax read from `text` at `at`, or null when none is there. */
export function readValue(text: string, at: number, depth = 0): { value: PdfValue; end: number } | null {
  const skip = () => {
    for (;;) {
      while (at < text.length && SPACE.test(text[at])) at++;
      if (text[at] !== '%') return;
      while (at < text.length && text[at] !== '\n' && text[at] !== '\r') at++;
    }
  };
  skip();
  if (at >= text.length || depth > 32) return null;
  const c = text[at];
  if (c === '/') {
    let end = at + 1;
    while (end < text.length && !DELIM.test(text[end])) end++;
    const name = text.slice(at + 1, end).replace(/#([0-9a-fA-F]{2})/g, (_, h: string) => String.fromCharCode(parseInt(h, 16)));
    return { value: new PdfName(name), end };
  }
  if (c === '(') {
    const out: number[] = [];
    let nest = 0;
    for (at++; at < text.length; at++) {
      const ch = text[at];
      if (ch === ')' && nest === 0) return { value: Uint8Array.from(out), end: at + 1 };
      if (ch === '(') nest++;
      if (ch === ')') nest--;
      if (ch !== '\\') {
        out.push(ch.charCodeAt(0));
        continue;
      }
      const e = text[++at];
      if (e in ESCAPES) out.push(ESCAPES[e]);
      else if (e >= '0' && e <= '7') {
        let digits = e;
        while (digits.length < 3 && text[at + 1] >= '0' && text[at + 1] <= '7') digits += text[++at];
        out.push(parseInt(digits, 8) & 255);
      } else if (e === '\r') {
        if (text[at + 1] === '\n') at++;
      } else if (e !== '\n' && e !== undefined) out.push(e.charCodeAt(0));
    }
    return null;
  }
  if (c === '<' && text[at + 1] === '<') {
    const dict = new Map<string, PdfValue>();
    at += 2;
    for (;;) {
      skip();
      if (text.startsWith('>>', at)) return { value: dict, end: at + 2 };
      const key = readValue(text, at, depth + 1);
      if (!key || !(key.value instanceof PdfName)) return null;
      const value = readValue(text, key.end, depth + 1);
      if (!value) return null;
      dict.set(key.value.name, value.value);
      at = value.end;
    }
  }
  if (c === '<') {
    const end = text.indexOf('>', at);
    if (end < 0) return null;
    const hex = text.slice(at + 1, end).replace(/[^0-9a-fA-F]/g, '');
    const out = new Uint8Array((hex.length + 1) >> 1);
    for (let k = 0; k < out.length; k++) out[k] = parseInt((hex.slice(2 * k, 2 * k + 2) + '0').slice(0, 2), 16);
    return { value: out, end: end + 1 };
  }
  if (c === '[') {
    const list: PdfValue[] = [];
    at++;
    for (;;) {
      skip();
      if (text[at] === ']') return { value: list, end: at + 1 };
      const item = readValue(text, at, depth + 1);
      if (!item) return null;
      list.push(item.value);
      at = item.end;
    }
  }
  const word = /^[^\s\0/[\]<>()%{}]+/.exec(text.slice(at, at + 64))?.[0];
  if (!word) return null;
  if (word === 'true' || word === 'false') return { value: word === 'true', end: at + word.length };
  if (word === 'null') return { value: null, end: at + 4 };
  const n = Number(word);
  if (!Number.isFinite(n)) return null;
  const ref = /^\s+(\d+)\s+R(?![^\s\0/[\]<>()%{}])/.exec(text.slice(at + word.length, at + word.length + 32));
  if (ref && /^\d+$/.test(word)) return { value: new PdfRef(n, Number(ref[1])), end: at + word.length + ref[0].length };
  return { value: n, end: at + word.length };
}

// ---- the handler --------------------------------------------------------------

/** Decrypts one stream of object `num` `gen`; null for a stream left as it is. */
export type StreamDecrypt = (data: Uint8Array, num: number, gen: number) => Promise<Uint8Array | null>;

/** The default padding of an empty password. */
const PASSWORD_PAD = Uint8Array.from([
  0x28, 0xbf, 0x4e, 0x5e, 0x4e, 0x75, 0x8a, 0x41, 0x64, 0x00, 0x4e, 0x56, 0xff, 0xfa, 0x01, 0x08,
  0x2e, 0x2e, 0x00, 0xb6, 0xd0, 0x68, 0x3e, 0x80, 0x2f, 0x0c, 0xa9, 0xfe, 0x64, 0x53, 0x69, 0x7a,
]);

const concat = (...parts: Uint8Array[]) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const equal = (a: Uint8Array, b: Uint8Array) => a.length === b.length && a.every((v, k) => v === b[k]);

/** The file key for the empty password, revisions 2 to 4; null when that password is not the one. */
function legacyKey(dict: Map<string, PdfValue>, id: Uint8Array, revision: number, bits: number, encryptMetadata: boolean): Uint8Array | null {
  const owner = dict.get('O');
  const user = dict.get('U');
  const flags = dict.get('P');
  if (!(owner instanceof Uint8Array) || !(user instanceof Uint8Array) || typeof flags !== 'number') return null;
  const p = Uint8Array.of(flags & 255, (flags >> 8) & 255, (flags >> 16) & 255, (flags >>> 24) & 255);
  const n = bits >> 3;
  let hash = md5(concat(PASSWORD_PAD, owner.subarray(0, 32), p, id, revision >= 4 && !encryptMetadata ? Uint8Array.of(255, 255, 255, 255) : new Uint8Array(0)));
  if (revision >= 3) for (let k = 0; k < 50; k++) hash = md5(hash.subarray(0, n));
  const key = hash.subarray(0, n);
  let check: Uint8Array;
  if (revision >= 3) {
    check = rc4(key, md5(concat(PASSWORD_PAD, id)));
    for (let j = 1; j <= 19; j++) check = rc4(key.map((b) => b ^ j), check);
  } else {
    check = rc4(key, PASSWORD_PAD);
  }
  return equal(check, user.subarray(0, check.length)) ? key : null;
}

/** The file key for the empty password, revisions 5 and 6; null when that password is not the one. */
async function aes256Key(dict: Map<string, PdfValue>, revision: number): Promise<Uint8Array | null> {
  const user = dict.get('U');
  const userKey = dict.get('UE');
  if (!(user instanceof Uint8Array) || !(userKey instanceof Uint8Array) || user.length < 48 || userKey.length < 32) return null;
  const hash = async (salt: Uint8Array) => {
    let k = await sha('SHA-256', salt);
    if (revision !== 6) return k;
    let e: Uint8Array = new Uint8Array(1);
    for (let round = 0; round < 64 || e[e.length - 1] > round - 32; round++) {
      const k1 = new Uint8Array(k.length * 64);
      for (let r = 0; r < 64; r++) k1.set(k, r * k.length);
      e = await aesCbcEncrypt(k.subarray(0, 16), k.subarray(16, 32), k1);
      let sum = 0;
      for (let z = 0; z < 16; z++) sum += e[z];
      k = await sha(['SHA-256', 'SHA-384', 'SHA-512'][sum % 3], e);
    }
    return k.subarray(0, 32);
  };
  if (!equal(await hash(user.subarray(32, 40)), user.subarray(0, 32))) return null;
  return aesCbcDecrypt(await hash(user.subarray(40, 48)), new Uint8Array(16), userKey.subarray(0, 32));
}

function objectKey(key: Uint8Array, num: number, gen: number, aes: boolean): Uint8Array {
  const salt = aes ? Uint8Array.of(0x73, 0x41, 0x6c, 0x54) : new Uint8Array(0);
  const id = Uint8Array.of(num & 255, (num >> 8) & 255, (num >> 16) & 255, gen & 255, (gen >> 8) & 255);
  return md5(concat(key, id, salt)).subarray(0, Math.min(key.length + 5, 16));
}

const aesStream = async (key: Uint8Array, data: Uint8Array) =>
  data.length < 32 ? new Uint8Array(0) : unpad(await aesCbcDecrypt(key, data.subarray(0, 16), data.subarray(16)));

/**
 * How streams are decrypted under `dict` (the /Encrypt dictionary, its
 * references already followed) for the empty user password; null when that
 * password does not open the file, or the handler is not one pdf.js opens.
 */
export async function openStandard(dict: Map<string, PdfValue>, id: Uint8Array): Promise<StreamDecrypt | null> {
  const filter = dict.get('Filter');
  const v = dict.get('V');
  const revision = dict.get('R');
  if (!(filter instanceof PdfName) || filter.name !== 'Standard' || typeof revision !== 'number') return null;
  if (v !== 1 && v !== 2 && v !== 4 && v !== 5) return null;
  const cf = dict.get('CF');
  const stmf = dict.get('StmF');
  let bits = dict.get('Length');
  if (!bits) {
    if (v <= 3) bits = 40;
    else if (cf instanceof Map && stmf instanceof PdfName) {
      const handler = cf.get(stmf.name);
      bits = (handler instanceof Map ? handler.get('Length') : undefined) || 128;
      if (typeof bits === 'number' && bits < 40) bits <<= 3;
    }
  }
  if (typeof bits !== 'number' || !Number.isInteger(bits) || bits < 40 || bits % 8) return null;
  const encryptMetadata = (v === 4 || v === 5) && dict.get('EncryptMetadata') !== false;
  let key: Uint8Array | null;
  try {
    key = v === 5 ? await aes256Key(dict, revision) : legacyKey(dict, id, revision, bits, encryptMetadata);
  } catch {
    return null; // no WebCrypto: the file cannot be checked
  }
  if (!key) return null;
  const fileKey = key;
  if (v !== 4 && v !== 5) return async (data, num, gen) => rc4(objectKey(fileKey, num, gen, false), data);
  const method = stmf instanceof PdfName && cf instanceof Map ? cf.get(stmf.name) : undefined;
  const cfm = method instanceof Map ? method.get('CFM') : undefined;
  if (cfm === undefined || (cfm instanceof PdfName && cfm.name === 'None')) return async () => null;
  if (!(cfm instanceof PdfName)) return null;
  switch (cfm.name) {
    case 'V2':
      return async (data, num, gen) => rc4(objectKey(fileKey, num, gen, false), data);
    case 'AESV2':
      return (data, num, gen) => aesStream(objectKey(fileKey, num, gen, true), data);
    case 'AESV3':
      return (data) => aesStream(fileKey, data);
    default:
      return null;
  }
}
