import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateRawSync } from 'node:zlib';
import { findLargestJpeg, findLargestJpegIn } from './jpegScan';
import { readMp4VideoTrack, samplesFor } from './mp4Frames';
import { readMovieCaptureDate, readVideoRotation } from './media';
import { hasTool, nodeFiles, run, seededRandom, tempDir } from '../../tests/ui-support/files';
import { concat as cat } from '../../tests/ui-support/boxes';

const b = (...xs: number[]) => Uint8Array.from(xs);

/** A marker segment: FF, marker, 16-bit length (counting itself), payload. */
const seg = (marker: number, payload: Uint8Array = new Uint8Array(0)) =>
  cat(b(0xff, marker, (payload.length + 2) >> 8, (payload.length + 2) & 0xff), payload);
/** Scan data of n bytes holding stuffed FF 00 pairs and a restart marker, as encoders write them. */
const scanData = (n: number) => {
  const d = new Uint8Array(Math.max(n, 8)).fill(0x5a);
  d.set([0xff, 0x00], 2);
  d.set([0xff, 0xd3], 5);
  return d;
};
/** A baseline-like stream: SOI, the given header segments, SOS, scan data, EOI. */
const jpeg = (scan: number, ...header: Uint8Array[]) =>
  cat(b(0xff, 0xd8), seg(0xe0, new Uint8Array(14)), ...header, seg(0xda, new Uint8Array(10)), scanData(scan), b(0xff, 0xd9));

describe('findLargestJpeg', () => {
  const small = jpeg(10);
  const large = jpeg(40);
  // An APP1 (EXIF) segment whose payload carries a whole thumbnail JPEG.
  const thumb = jpeg(6);
  const withThumb = jpeg(20, seg(0xe1, cat(new TextEncoder().encode('Exif\0\0'), thumb)));
  const progressive = cat(b(0xff, 0xd8), seg(0xc2, new Uint8Array(15)), seg(0xda, new Uint8Array(8)), scanData(12), seg(0xc4, new Uint8Array(20)), seg(0xda, new Uint8Array(8)), scanData(12), b(0xff, 0xd9));
  const at = (start: number, s: Uint8Array) => [start, start + s.length];
  it.each([
    ['none', b(1, 2, 3), null],
    ['one stream', cat(b(0, 0), small, b(0)), at(2, small)],
    ['an EXIF thumbnail inside the header does not end its preview', cat(b(9), withThumb, b(7, 7)), at(1, withThumb)],
    ['several scans with tables between them', progressive, at(0, progressive)],
    ['the longer one later wins', cat(small, b(7), large), at(small.length + 1, large)],
    ['a tie goes to the earlier', cat(small, small), at(0, small)],
    ['a false start is skipped', cat(b(0xff, 0xd8, 0xff, 0x12, 0x34), large), at(5, large)],
    ['a false start whose length runs past the end is skipped', cat(large, b(0xff, 0xd8, 0xff, 0xe0, 0xff, 0xf0, 1)), at(0, large)],
    ['a segment length below 2 breaks a stream', cat(b(0xff, 0xd8, 0xff, 0xe0, 0x00, 0x01), small), at(6, small)],
    ['scan data cut off by the end stops the search, keeping what was found', cat(small, cat(b(0xff, 0xd8), seg(0xda, new Uint8Array(4)), scanData(200))), at(0, small)],
    ['too short for a start', b(0xff, 0xd8), null],
  ])('%s', (_name, bytes, want) => {
    const got = findLargestJpeg(bytes as Uint8Array);
    if (want === null) expect(got).toBeNull();
    else expect([got!.byteOffset, got!.byteOffset + got!.length]).toEqual(want);
  });

  it('gives the same answer read slice by slice, whatever the slice size', async () => {
    const rand = seededRandom(3);
    for (let round = 0; round < 40; round++) {
      const parts: Uint8Array[] = [];
      for (let k = 0; k < 6; k++) {
        const r = rand();
        if (r < 0.2) parts.push(jpeg(Math.floor(rand() * 50)));
        else if (r < 0.3) parts.push(withThumb);
        else if (r < 0.4) parts.push(b(0xff, 0xd8, 0xff));
        else if (r < 0.5) parts.push(b(0xff, 0xd9, 0xff));
        else parts.push(Uint8Array.from({ length: Math.floor(rand() * 30) }, () => (rand() < 0.3 ? 0xff : Math.floor(rand() * 256))));
      }
      const bytes = cat(...parts);
      const whole = findLargestJpeg(bytes);
      const want = whole ? { start: whole.byteOffset, end: whole.byteOffset + whole.length } : null;
      for (const size of [4, 5, 7, 64]) {
        expect(await findLargestJpegIn(async (offset) => bytes.slice(offset, offset + size))).toEqual(want);
      }
    }
  });
});

describe('document text over the shell', () => {
  let dir = '';
  let X: typeof import('./document');
  beforeAll(async () => {
    dir = tempDir('doc');
    const { installNodeBridge } = await import('../../tests/ui-support/nodeBridge');
    installNodeBridge({ appDir: join(dir, 'app') });
    X = await import('./document');
  });

  const write = (name: string, data: string | Uint8Array) => {
    const p = join(dir, name);
    writeFileSync(p, data);
    return p;
  };

  it('HTML: scripts, styles and tags go, two entities are decoded', async () => {
    const p = write('a.HTM', '<style>x{}</style><SCRIPT>\nsecret()\n</script><p>A&nbsp;B &amp; C &lt;</p>');
    expect((await X.extractDocumentText(p)).text).toBe('A B & C &lt;');
  });

  const hex = (h: string) => Uint8Array.from(h.match(/../g)!, (x) => parseInt(x, 16));
  const utf8 = (s: string) => new TextEncoder().encode(s);
  // 年度报告：杭州西湖，龙井问茶 as GBK, and U+20000 in GB18030's four-byte form.
  const GBK_TEXT = hex('c4eab6c8b1a8b8e6a3bababcd6ddcef7bafea3acc1fabeaececab2e8');
  it.each([
    ['UTF-8 without a byte-order mark', 'a.txt', utf8('年度报告 ok'), '年度报告 ok'],
    ['UTF-8 with a byte-order mark, which goes', 'b.csv', cat(b(0xef, 0xbb, 0xbf), utf8('你好')), '你好'],
    ['GBK from a Chinese editor', 'c.txt', GBK_TEXT, '年度报告：杭州西湖，龙井问茶'],
    ['GB18030 four-byte characters', 'd.md', cat(GBK_TEXT.subarray(0, 8), hex('95328236')), '年度报告\u{20000}'],
    ['GBK inside HTML', 'e.html', cat(utf8('<p>'), GBK_TEXT, utf8('</p>')), '年度报告：杭州西湖，龙井问茶'],
  ])('text: %s', async (_name, file, bytes, want) => {
    expect((await X.extractDocumentText(write(file, bytes))).text).toBe(want);
  });

  it('plain text is cut to 12,000 units without reading the rest, in either encoding', async () => {
    const gbk = write('big-gbk.txt', cat(...Array.from({ length: 20000 }, () => GBK_TEXT.subarray(0, 2))));
    expect((await X.extractDocumentText(gbk)).text).toBe('年'.repeat(12000));
    const files = nodeFiles();
    const big = write('big.LOG', '汉'.repeat(50000));
    const out = await X.extractDocumentText(big, files);
    expect(out.text).toBe('汉'.repeat(12000));
    expect(files.counters.bytesRead).toBeLessThanOrEqual(X.TEXT_READ_BYTES);
    const astral = write('c.md', '😀'.repeat(7000));
    expect((await X.extractDocumentText(astral)).text).toBe('😀'.repeat(6000));
  });

  it('other kinds give an empty text without being read; a missing file fails', async () => {
    const files = nodeFiles();
    for (const name of ['d.doc', 'e.rtf', 'f.pages', 'g.x3f']) {
      expect(await X.extractDocumentText(write(name, 'whatever'), files)).toEqual({ text: '' });
    }
    expect(files.counters.bytesRead).toBe(0);
    await expect(X.extractDocumentText(join(dir, 'missing.txt'))).rejects.toMatch(/^打开文件失败：ENOENT/);
    await expect(X.extractDocumentText(join(dir, 'missing.rtf'))).rejects.toMatch(/^读取文件信息失败：ENOENT/);
  });

  it('DOCX through mammoth; a broken one fails', async () => {
    const docx = zip({
      '[Content_Types].xml':
        '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
      '_rels/.rels':
        '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
      'word/document.xml':
        '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>年度报告</w:t></w:r></w:p></w:body></w:document>',
    });
    expect((await X.extractDocumentText(write('h.docx', docx))).text.trim()).toBe('年度报告');
    await expect(X.extractDocumentText(write('i.docx', 'not a zip'))).rejects.toThrow(/end of central directory/);
  });
});

/** A minimal stored-deflate ZIP. */
function zip(files: Record<string, string>): Uint8Array {
  const enc = new TextEncoder();
  const local: Uint8Array[] = [];
  const central: Uint8Array[] = [];
  let offset = 0;
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc32 = (d: Uint8Array) => {
    let c = 0xffffffff;
    for (const x of d) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  for (const [name, text] of Object.entries(files)) {
    const raw = enc.encode(text);
    const data = new Uint8Array(deflateRawSync(raw));
    const nameBytes = enc.encode(name);
    const h = new DataView(new ArrayBuffer(30));
    h.setUint32(0, 0x04034b50, true);
    h.setUint16(4, 20, true);
    h.setUint16(8, 8, true);
    h.setUint32(14, crc32(raw), true);
    h.setUint32(18, data.length, true);
    h.setUint32(22, raw.length, true);
    h.setUint16(26, nameBytes.length, true);
    const c = new DataView(new ArrayBuffer(46));
    c.setUint32(0, 0x02014b50, true);
    c.setUint16(4, 20, true);
    c.setUint16(6, 20, true);
    c.setUint16(10, 8, true);
    c.setUint32(16, crc32(raw), true);
    c.setUint32(20, data.length, true);
    c.setUint32(24, raw.length, true);
    c.setUint16(28, nameBytes.length, true);
    c.setUint32(42, offset, true);
    local.push(new Uint8Array(h.buffer), nameBytes, data);
    central.push(new Uint8Array(c.buffer), nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const cd = cat(...central);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, Object.keys(files).length, true);
  end.setUint16(10, Object.keys(files).length, true);
  end.setUint32(12, cd.length, true);
  end.setUint32(16, offset, true);
  return cat(...local, cd, new Uint8Array(end.buffer));
}

describe.skipIf(!hasTool('ffmpeg'))('MP4 index of real ffmpeg files', () => {
  it.each([
    ['faststart H.264 with B-frames', ['-c:v', 'libx264', '-bf', '2', '-g', '12', '-movflags', '+faststart'], 'avc1.'],
    ['moov at the end, HEVC', ['-c:v', 'libx265', '-tag:v', 'hvc1', '-g', '12', '-x265-params', 'log-level=none'], 'hvc1.'],
  ])('%s', async (_name, args, codecPrefix) => {
    const dir = tempDir('mp4');
    const path = join(dir, 'clip.mp4');
    run('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=s=320x240:r=25:d=4', ...args, '-pix_fmt', 'yuv420p', path]);
    const files = nodeFiles();
    const handle = await files.open(path);
    const track = (await readMp4VideoTrack(handle))!;
    await handle.close();
    expect(track.codec.startsWith(codecPrefix)).toBe(true);
    expect([track.codedWidth, track.codedHeight]).toEqual([320, 240]);
    expect(track.duration).toBeCloseTo(4, 1);
    expect(track.sizes).toHaveLength(100);
    expect(track.sync.filter(Boolean).length).toBeGreaterThanOrEqual(9);
    // Presentation times cover every frame once.
    const shown = track.cts.map((t) => Math.round((t / track.timescale) * 25)).sort((a, b) => a - b);
    expect(shown[shown.length - 1] - shown[0]).toBe(99);
    expect(new Set(shown).size).toBe(100);
    const { size } = await files.stat(path);
    expect(track.offsets.every((o, i) => o > 0 && o + track.sizes[i] <= size)).toBe(true);
    expect(files.counters.largestRead).toBeLessThan(1024 * 1024);
    // Samples decoded for a moment: the one shown then, from the key frame before it.
    for (const seconds of [0, 0.5, 1.33, 2.5, 3.99, 10]) {
      const { key, target, last } = samplesFor(track, seconds);
      const want = seconds * track.timescale;
      const shownBefore = Array.from(track.cts).filter((t) => t <= want);
      // Before the first picture (B-frames delay it), the first sample stands in.
      if (shownBefore.length === 0) expect(target).toBe(0);
      else expect(track.cts[target]).toBe(Math.max(...shownBefore));
      expect(track.sync[key]).toBe(1);
      expect(track.sync.subarray(key + 1, target + 1).every((s) => s === 0)).toBe(true);
      expect(key <= target && target <= last && last < track.sizes.length).toBe(true);
    }
  });
});

describe.skipIf(!hasTool('ffmpeg'))('crafted MP4 files fail cleanly', () => {
  let dir = '';
  let base: Uint8Array;
  beforeAll(() => {
    dir = tempDir('crafted');
    const path = join(dir, 'base.mp4');
    run('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=s=160x120:r=25:d=2', '-c:v', 'libx264', '-bf', '2', '-g', '12',
      '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-metadata', 'creation_time=2022-03-04T05:06:07Z', path]);
    base = new Uint8Array(readFileSync(path));
  });
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  /** Offset of a box's payload, found by its type. */
  const payload = (bytes: Uint8Array, type: string) => Buffer.from(bytes).indexOf(type) + 4;
  const setU32 = (bytes: Uint8Array, at: number, v: number) => new DataView(bytes.buffer, bytes.byteOffset).setUint32(at, v);
  /** A copy of the base file with a 32-bit field at `field` bytes into a box's payload set to v. */
  const patched = (type: string, field: number, v: number) => (bytes: Uint8Array) => {
    const out = Uint8Array.from(bytes);
    setU32(out, payload(out, type) + field, v);
    return out;
  };
  const HUGE = 0xffffffff;

  it.each<[string, (b: Uint8Array) => Uint8Array]>([
    ['a key-frame table claiming 2^32 entries', patched('stss', 4, HUGE)],
    ['a chunk-offset table claiming 2^32 entries', patched('stco', 4, HUGE)],
    ['a sample-size table claiming 2^32 entries', patched('stsz', 8, HUGE)],
    ['2^32 samples of one fixed size', (b) => patched('stsz', 8, HUGE)(patched('stsz', 4, 1)(b))],
    ['a sample larger than the file', patched('stsz', 12, 0xfffffff0)],
    ['a chunk that starts past the end of the file', patched('stco', 8, 0xffffff00)],
    ['a time table claiming 2^32 entries', patched('stts', 4, HUGE)],
    ['a time-offset table claiming 2^32 entries', patched('ctts', 4, HUGE)],
    ['a sample-to-chunk table claiming 2^32 entries', patched('stsc', 4, HUGE)],
    ['a track box claiming more than the file', (b) => patched('trak', -4, 0x7ffffff0)(b)],
    ['a 64-bit box size past the file', (b) => {
      const out = Uint8Array.from(b);
      const at = payload(out, 'moov') - 8;
      setU32(out, at, 1);
      setU32(out, at + 8, 0x7fffffff);
      return out;
    }],
    ['a file cut in the middle of its index', (b) => b.slice(0, payload(b, 'stsz') + 20)],
  ])('%s', async (_name, craft) => {
    expect(Buffer.from(base).indexOf('ctts')).toBeGreaterThan(0);
    const path = join(dir, 'crafted.mp4');
    writeFileSync(path, craft(base));
    const files = nodeFiles();
    const handle = await files.open(path);
    expect(await readMp4VideoTrack(handle)).toBeNull();
    await handle.close();
    // The other readers of the same file answer without throwing, each closing it.
    expect(await readVideoRotation(path, files)).toBe(0);
    await readMovieCaptureDate(path, files);
    expect(files.counters.closed).toBe(files.counters.opened);
    expect(files.counters.largestRead).toBeLessThan(1024 * 1024);
  });

  it('the untouched file reads', async () => {
    const path = join(dir, 'base.mp4');
    const files = nodeFiles();
    const handle = await files.open(path);
    expect((await readMp4VideoTrack(handle))?.sizes.length).toBe(50);
    await handle.close();
    expect((await readMovieCaptureDate(path, files))?.toISOString()).toBe('2022-03-04T05:06:07.000Z');
  });
});

describe.skipIf(!hasTool('ffmpeg') || !hasTool('exiftool', '-ver'))('RAW preview that carries an EXIF thumbnail (exiftool)', () => {
  it('comes back whole, not cut at its thumbnail', async () => {
    const dir = tempDir('raw');
    try {
      const preview = join(dir, 'preview.jpg');
      const thumb = join(dir, 'thumb.jpg');
      run('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240', '-frames:v', '1', preview]);
      run('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'color=c=blue:s=64x48', '-frames:v', '1', thumb]);
      run('exiftool', ['-q', '-overwrite_original', `-ThumbnailImage<=${thumb}`, preview]);
      const jpegBytes = new Uint8Array(readFileSync(preview));
      // The thumbnail's own end marker comes long before the preview's.
      expect(Buffer.from(jpegBytes).indexOf(Buffer.from([0xff, 0xd9]))).toBeLessThan(jpegBytes.length / 2);

      // A TIFF-like header and sensor-like data around the preview.
      const rand = seededRandom(11);
      const noise = (n: number) => Uint8Array.from({ length: n }, () => Math.floor(rand() * 256));
      const raw = join(dir, 'IMG_0001.NEF');
      writeFileSync(raw, cat(b(0x49, 0x49, 0x2a, 0x00), noise(3000), jpegBytes, noise(20000)));
      const files = nodeFiles();
      const { findLargestJpegSpan } = await import('./preview');
      const { span } = await findLargestJpegSpan(raw, files);
      expect(span).toEqual({ offset: 4 + 3000, length: jpegBytes.length });
      expect(files.counters.closed).toBe(files.counters.opened);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
