import { describe, expect, it } from 'vitest';
import { createCipheriv, createHash, randomBytes } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { aesCbcDecrypt, md5, PdfName, PdfRef, rc4, readValue } from './pdfCrypt';

const bytes = (n: number, seed: number) => Uint8Array.from({ length: n }, (_, k) => (k * 31 + seed * 7 + (k >> 3)) & 255);

describe('the ciphers of PDF encryption', () => {
  it.each([0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 70000])('MD5 of %i bytes is what node gives', (n) => {
    const data = bytes(n, n);
    expect(Buffer.from(md5(data)).toString('hex')).toBe(createHash('md5').update(data).digest('hex'));
  });

  /** RC4 from node, or from the openssl tool's legacy provider where node's OpenSSL has dropped it. */
  const referenceRc4 = (key: Uint8Array, data: Uint8Array): Buffer => {
    try {
      const c = createCipheriv('rc4', key, null);
      return Buffer.concat([c.update(data), c.final()]);
    } catch {
      const cipher = key.length === 5 ? '-rc4-40' : '-rc4';
      const r = spawnSync('openssl', ['enc', cipher, '-K', Buffer.from(key).toString('hex'), '-provider', 'legacy', '-provider', 'default'], { input: data });
      if (r.status !== 0) throw new Error(`openssl: ${r.stderr}`);
      return r.stdout;
    }
  };

  it.each([
    [5, 0], [5, 300], [16, 1], [16, 4096], [16, 100000],
  ])('RC4 with a %i-byte key over %i bytes is what OpenSSL gives, and undoes itself', (keyLength, n) => {
    const key = bytes(keyLength, 3);
    const data = bytes(n, 9);
    const out = rc4(key, data);
    expect(Buffer.from(out)).toEqual(referenceRc4(key, data));
    expect(rc4(key, out)).toEqual(data);
  });

  it.each([
    ['0102030405', 'b2396305f03dc027ccc3524a0a1118a8'],
    ['0102030405060708090a0b0c0d0e0f10', '9ac7cc9a609d1ef7b2932899cde41b97'],
  ])('RC4 keystream of key %s starts as RFC 6229 says', (key, want) => {
    expect(Buffer.from(rc4(Buffer.from(key, 'hex'), new Uint8Array(16))).toString('hex')).toBe(want);
  });

  it.each([
    ['AES-128, padded', 16, 100, true],
    ['AES-256, padded', 32, 64, true],
    ['AES-128, bad padding kept as it is', 16, 48, false],
    ['AES-256, one block', 32, 16, false],
    ['AES-128, across many calls', 16, 3 * 1024 * 1024 + 40, true],
  ])('%s: every block decrypted as node decrypts it', async (_name, keyLength, n, padded) => {
    const key = randomBytes(keyLength);
    const iv = randomBytes(16);
    const c = createCipheriv(`aes-${keyLength * 8}-cbc`, key, iv);
    c.setAutoPadding(padded);
    const plain = randomBytes(n);
    const sealed = Buffer.concat([c.update(plain), c.final()]);
    const got = await aesCbcDecrypt(key, iv, sealed);
    expect(got.length).toBe(sealed.length);
    expect(Buffer.from(got.subarray(0, n)).equals(plain)).toBe(true);
    // A stray byte past the last whole block is left out, as pdf.js leaves it.
    expect(Buffer.from(await aesCbcDecrypt(key, iv, Buffer.concat([sealed, Buffer.of(1)]))).equals(got)).toBe(true);
  });
});

describe('PDF objects read for the encryption dictionary', () => {
  it.each<[string, unknown]>([
    ['<< /V 4 /R 4 /Length 128 /P -1028 /EncryptMetadata false >>', new Map<string, unknown>([['V', 4], ['R', 4], ['Length', 128], ['P', -1028], ['EncryptMetadata', false]])],
    ['<</CF<</StdCF<</CFM/AESV2>>>>/StmF/Std#43F>>', new Map<string, unknown>([['CF', new Map([['StdCF', new Map([['CFM', new PdfName('AESV2')]])]])], ['StmF', new PdfName('StdCF')]])],
    ['(a\\(b\\)\\101\\0\\\r\nc(d)\\n)', Uint8Array.from([97, 40, 98, 41, 65, 0, 99, 40, 100, 41, 10])],
    ['<41 42 4>', Uint8Array.from([0x41, 0x42, 0x40])],
    ['[<00ff>(x) 5 0 R 7 % a comment\n]', [Uint8Array.from([0, 255]), Uint8Array.from([120]), new PdfRef(5, 0), 7]],
    ['12 0 Rx', 12],
  ])('%j', (text, want) => {
    expect(readValue(text, 0)?.value).toEqual(want);
  });

  it.each([['<< /V 4'], ['(never closed'], ['[1 2'], ['']])('%j is no object', (text) => {
    expect(readValue(text, 0)).toBeNull();
  });
});

describe('encryption pdf.js would not open with the empty password is not checked, nor handed on', () => {
  const std = '/Filter /Standard /V 2 /R 3 /Length 128 /P -4 /O <00> /U <00>';
  /** A 40-bit dictionary the empty password opens, for the file identifier <01>. */
  const openable = (owner: string) => {
    const pad = Buffer.from('28bf4e5e4e758a4164004e56fffa01082e2e00b6d0683e802f0ca9fe6453697a', 'hex');
    const o = Buffer.alloc(32, owner, 'hex');
    const key = createHash('md5').update(Buffer.concat([pad, o, Buffer.from([0xfc, 0xff, 0xff, 0xff]), Buffer.of(1)])).digest().subarray(0, 5);
    return `/Filter /Standard /V 1 /R 2 /P -4 /O <${o.toString('hex')}> /U <${Buffer.from(rc4(key, pad)).toString('hex')}>`;
  };

  it('such a dictionary is opened', async () => {
    const { scanPdfStreams } = await import('./pdfScan');
    const bytes = new TextEncoder().encode(`%PDF-1.4\n1 0 obj << ${openable('aa')} >> endobj trailer << /Encrypt 1 0 R /ID [<01><01>] >>\n`);
    expect(await scanPdfStreams(bytes, 1024, 4096)).toMatchObject({ locked: false });
  });
  it.each([
    ['a public-key handler', '1 0 obj << /Filter /Adobe.PubSec /V 4 >> endobj trailer << /Encrypt 1 0 R >>'],
    ['a version pdf.js does not know', '1 0 obj << /Filter /Standard /V 3 /R 3 >> endobj trailer << /Encrypt 1 0 R >>'],
    ['a key length not in whole bytes', `1 0 obj << ${std.replace('128', '129')} >> endobj trailer << /Encrypt 1 0 R >>`],
    ['a wrong check value: a user password is set', `1 0 obj << ${std} >> endobj trailer << /Encrypt 1 0 R /ID [<01><01>] >>`],
    ['two trailers naming different dictionaries', `1 0 obj << ${std} >> endobj trailer << /Encrypt 1 0 R >> trailer << /Encr#79pt 2 0 R >>`],
    ['its dictionary written again, another key opening it', `1 0 obj << ${openable('aa')} >> endobj 1 0 obj << ${openable('bb')} >> endobj trailer << /Encrypt 1 0 R /ID [<01><01>] >>`],
    ['a dictionary that is not there', 'trailer << /Encrypt 7 0 R >>'],
    ['many identifiers', `1 0 obj << ${std} >> endobj ${Array.from({ length: 9 }, (_, k) => `trailer << /Encrypt 1 0 R /ID [<0${k}><00>] >>`).join(' ')}`],
  ])('%s', async (_name, body) => {
    const { scanPdfStreams } = await import('./pdfScan');
    const bytes = new TextEncoder().encode(`%PDF-1.4\n${body}\n2 0 obj << /Length 3 /Filter /FlateDecode >>\nstream\nabc\nendstream endobj\n`);
    expect(await scanPdfStreams(bytes, 1024, 4096)).toMatchObject({ locked: true, overAt: null });
  });

  it('a file naming no encryption is checked as it is', async () => {
    const { scanPdfStreams } = await import('./pdfScan');
    const bytes = new TextEncoder().encode('%PDF-1.4\ntrailer << /Root 1 0 R /ID [<01><02>] >>\n');
    expect(await scanPdfStreams(bytes, 1024, 4096)).toEqual({ locked: false, overAt: null, decoded: 0 });
  });
});
