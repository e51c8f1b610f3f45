import { beforeAll, describe, expect, it } from 'vitest';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { hasTool, nodeFiles, runTool, tempDir } from '../../tests/ui-support/files';

const MAKE = join(__dirname, '../../tests/support/make_documents.py');
const MAKE_DOCX = join(__dirname, '../../tests/support/make_docx.py');
const MIB = 1024 * 1024;
/** Most the process's peak may pass its size before the read: the old whole reads took 1.5 to 3 GiB. */
const PEAK_GROWTH = 320 * MIB;

describe.skipIf(!hasTool('python3', '--version'))('documents read only as far as naming reads them', () => {
  let dir = '';
  let X: typeof import('./document');
  beforeAll(async () => {
    dir = tempDir('docs');
    const { installNodeBridge } = await import('../../tests/ui-support/nodeBridge');
    installNodeBridge({ appDir: join(dir, 'app') });
    // pdf.js's worker runs in this process (Node 20 lacks one thing it uses).
    const P = Promise as unknown as { withResolvers?: () => unknown };
    P.withResolvers ??= () => {
      let resolve: unknown;
      let reject: unknown;
      const promise = new Promise((a, b) => {
        resolve = a;
        reject = b;
      });
      return { promise, resolve, reject };
    };
    const worker = 'pdfjs-dist/build/pdf.worker.mjs';
    (globalThis as { pdfjsWorker?: unknown }).pdfjsWorker = await import(/* @vite-ignore */ worker);
    X = await import('./document');
  });

  const make = async (name: string, args: string[]) => {
    const path = join(dir, name);
    await runTool('python3', args[0] === 'docx' ? [MAKE_DOCX, path, ...args.slice(1)] : [MAKE, args[0], path, ...args.slice(1)]);
    return path;
  };

  type Want = { starts: string; length?: number; lacks?: string } | 'refused' | { exactly: string };
  it.each<[string, string, string[], Want]>([
    ['a DOCX whose text inflates to 70 MiB gives its first 64,000 characters', 'text.docx', ['docx-text', '70'], { starts: '年度报告 第一段\n\n重复的正文内容', length: 64000 }],
    ['a DOCX whose 70 MiB of XML are stored, not deflated', 'stored.docx', ['docx-stored', '70'], { starts: '年度报告 第一段\n\n重复的正文内容', length: 64000 }],
    ['a DOCX whose headers say 1,000 bytes for 70 MiB of text', 'lying.docx', ['docx-lying', '70'], { starts: '年度报告 第一段\n\n重复的正文内容', length: 64000 }],
    ['a DOCX of 100 MiB of empty paragraphs gives the text before the cap, not the last paragraph', 'markup.docx', ['docx-markup', '100'], { exactly: '年度报告 第一段' }],
    ['a DOCX naming one deflated part 50 more times', 'overlap.docx', ['docx-overlap', '50'], 'refused'],
    ['a DOCX of 12,000 entries', 'entries.docx', ['docx-entries', '12000'], 'refused'],
    ['a normal DOCX through mammoth', 'plan.docx', ['docx', '项目计划书', 'Second paragraph'], { exactly: '项目计划书\n\nSecond paragraph' }],
    ['a PDF whose one content stream inflates to 70 MiB', 'text.pdf', ['pdf-text', '70'], 'refused'],
    ['the same stream, Flate inside ASCII85', 'a85.pdf', ['pdf-text-a85', '70'], 'refused'],
    ['the same stream behind a filter pdf.js passes over', 'crypt.pdf', ['pdf-text-crypt', '70'], 'refused'],
    ['a small stream behind that filter is read', 'crypt-small.pdf', ['pdf-text-crypt', '1'], { starts: 'First words of the report AAAA', length: 64000 }],
    ['a PDF stream of 70 MiB of spaces, no text to stop at', 'blank.pdf', ['pdf-blank', '70'], 'refused'],
    ['a PDF content stream of 70 MiB calling itself an image', 'disguised.pdf', ['pdf-disguised', '70'], 'refused'],
    ['a PDF whose filter is named with #xx escapes', 'escaped.pdf', ['pdf-escaped', '70'], 'refused'],
    ['a PDF with a comment before its stream', 'comment.pdf', ['pdf-comment', '70'], 'refused'],
    ['a small PDF with escaped filter names is read', 'escaped-small.pdf', ['pdf-escaped', '1'], { starts: 'First words of the report AAAA', length: 64000 }],
    ['a small PDF whose content calls itself an image is read', 'disguised-small.pdf', ['pdf-disguised', '1'], { starts: 'First words of the report AAAA', length: 64000 }],
    ['a small PDF with a comment before its stream is read', 'comment-small.pdf', ['pdf-comment', '1'], { starts: 'First words of the report AAAA', length: 64000 }],
    ['a PDF stream of 10 MiB of text stops at 64,000 characters', 'ten.pdf', ['pdf-text', '10'], { starts: 'First words of the report AAAA', length: 64000 }],
    ['a PDF of 200 pages is read until 64,000 characters', 'pages.pdf', ['pdf-pages', '200'], { starts: 'Page0001 line00 xxx', length: 64000, lacks: 'Page0100' }],
    ['a normal PDF, one line per page', 'two.pdf', ['pdf-pages', '2'], { starts: 'Page0001 line00', lacks: 'Page0003' }],
  ])('%s', async (_name, file, args, want) => {
    const path = await make(file, args);
    const before = process.memoryUsage().rss;
    const got = await X.extractDocumentText(path).then((p) => p.text, (e: Error) => e);
    const peak = process.resourceUsage().maxRSS * 1024;
    expect(peak - before).toBeLessThan(PEAK_GROWTH);
    if (want === 'refused') {
      expect(got).toBeInstanceOf(Error);
      expect((got as Error).message).toBe('文档内容过大，无法读取');
      return;
    }
    if (got instanceof Error) throw got;
    if ('exactly' in want) {
      expect(got.trim()).toBe(want.exactly);
      return;
    }
    expect(got.slice(0, want.starts.length)).toBe(want.starts);
    if (want.length !== undefined) expect(got.length).toBe(want.length);
    if (want.lacks) expect(got).not.toContain(want.lacks);
  });

  it.each([
    ['LZWDecode'], ['RunLengthDecode'], ['ASCII85Decode,LZWDecode'], ['ASCIIHexDecode,FlateDecode'], ['FlateDecode,RunLengthDecode'],
  ])('PDF filters %s: sized exactly by the check, cut at its cap, and read by pdf.js', async (filters) => {
    const path = join(dir, `chain-${filters}.pdf`);
    const decoded = Number(await runTool('python3', [MAKE, 'pdf-chain', path, filters, '1000']));
    const bytes = new Uint8Array(readFileSync(path));
    const { scanPdfStreams } = await import('./pdfScan');
    expect(await scanPdfStreams(bytes, 4 * MIB, 64 * MIB)).toEqual({ overAt: null, decoded, locked: false });
    expect((await scanPdfStreams(bytes, 64 * 1024, 64 * MIB)).overAt).toBeGreaterThan(0);
    expect((await scanPdfStreams(bytes, 4 * MIB, decoded - 1)).overAt).toBeGreaterThan(0);
    const text = (await X.extractDocumentText(path)).text;
    expect(text.startsWith('First words of the report ABABAB')).toBe(true);
    expect(text.length).toBe(64000);
  }, 60000);

  // Each run of the table: how qpdf encrypts, with the empty user password.
  const ENCRYPTIONS = [['rc4-40'], ['rc4-128'], ['rc4-128-v4'], ['aes-128'], ['aes-128-clear-metadata'], ['aes-256'], ['aes-256-r5']];
  describe.skipIf(!hasTool('qpdf', '--version'))('encrypted PDFs and object streams, written by qpdf', () => {
    it.each(ENCRYPTIONS)('%s: the text comes out, and a stream inflating to 70 MiB is refused', async (how) => {
      const small = await X.extractDocumentText(await make(`${how}-small.pdf`, ['pdf-enc', how, '0']));
      expect(small.text.trim()).toBe('First words of the report');
      const path = await make(`${how}-bomb.pdf`, ['pdf-enc', how, '70']);
      const before = process.memoryUsage().rss;
      const got = await X.extractDocumentText(path).then((p) => p.text, (e: Error) => e);
      expect(process.resourceUsage().maxRSS * 1024 - before).toBeLessThan(PEAK_GROWTH);
      expect(got).toBeInstanceOf(Error);
      expect((got as Error).message).toBe('文档内容过大，无法读取');
    }, 60000);

    it('a PDF whose user password is not empty gives no text, and pdf.js, which would fail on it, never sees it', async () => {
      const path = await make('locked.pdf', ['pdf-enc', 'locked', '70']);
      const bytes = new Uint8Array(readFileSync(path));
      const { scanPdfStreams } = await import('./pdfScan');
      expect(await scanPdfStreams(bytes, 64 * MIB, 1024 * MIB)).toEqual({ overAt: null, decoded: 0, locked: true });
      expect((await X.extractDocumentText(path)).text).toBe('');
      const lib = await import('pdfjs-dist');
      await expect(lib.getDocument({ data: bytes.slice(), verbosity: 0 }).promise).rejects.toMatchObject({ name: 'PasswordException' });
    }, 60000);

    it('object streams are kept for looking objects up only as far as one stream\'s cap', async () => {
      const path = await make('pages-objstm.pdf', ['pdf-pages-objstm', '400']);
      const bytes = new Uint8Array(readFileSync(path));
      const text = Buffer.from(bytes).toString('latin1');
      const sizes = [...text.matchAll(/\/Type\s*\/ObjStm[^>]*>>\s*stream\r?\n/g)].map((m) => {
        const start = m.index + m[0].length;
        return inflateSync(bytes.subarray(start, text.indexOf('endstream', start))).length;
      });
      const sum = sizes.reduce((a, b) => a + b, 0);
      expect(sizes.length).toBeGreaterThan(3);
      const { scanPdfStreams } = await import('./pdfScan');
      expect((await scanPdfStreams(bytes, sum + 1, 64 * MIB)).overAt).toBeNull();
      expect((await scanPdfStreams(bytes, Math.max(...sizes) + 1, 64 * MIB)).overAt).toBeGreaterThan(0);
      expect((await X.extractDocumentText(path)).text.startsWith('Page0001 line00')).toBe(true);
    }, 60000);

    it.each([
      ['a page kept in an object stream, its 70 MiB content calling itself an image, is refused', '70', '', 'refused'],
      ['the same file, its content small, is read', '0', '', 'First words of the report'],
      ['the same file encrypted with RC4', '70', 'rc4-128', 'refused'],
      ['the same file encrypted with AES-256', '70', 'aes-256', 'refused'],
      ['and its content small, encrypted with AES-128', '0', 'aes-128', 'First words of the report'],
    ])('%s', async (_name, mib, how, want) => {
      const path = await make(`objstm-${mib}-${how}.pdf`, ['pdf-objstm', mib, ...(how ? [how] : [])]);
      if (!how) expect(readFileSync(path).includes('/ObjStm')).toBe(true);
      const got = await X.extractDocumentText(path).then((p) => p.text.trim(), (e: Error) => e.message);
      expect(got).toBe(want === 'refused' ? '文档内容过大，无法读取' : want);
    }, 60000);
  });

  it('a normal PDF has one line per page, each page whole', async () => {
    const text = (await X.extractDocumentText(await make('three.pdf', ['pdf-pages', '3']))).text;
    const lines = text.split('\n');
    expect(lines).toHaveLength(4);
    lines.slice(0, 3).forEach((line, k) => {
      expect(line.startsWith(`Page000${k + 1} line00`)).toBe(true);
      expect(line).toContain(`Page000${k + 1} line11`);
    });
  });

  it('HTML is read only as far as its head, and still gives 12,000 units of its text', async () => {
    const path = join(dir, 'page.html');
    const para = '<p>杭州西湖 &amp; 龙井</p>';
    writeFileSync(path, `<style>${'x{}'.repeat(1000)}</style>${para.repeat(1_200_000)}<p>结尾</p>`);
    const files = nodeFiles();
    const text = (await X.extractDocumentText(path, files)).text;
    expect(text.length).toBe(12000);
    expect(text.startsWith('杭州西湖 & 龙井 杭州西湖')).toBe(true);
    expect(files.counters.bytesRead).toBeLessThanOrEqual(X.HTML_READ_BYTES);
  });

  it.each([
    ['a script closed only by a different end tag runs to its own', '<script>a</style>b</script>c', 'c'],
    ['end tags in capitals', '<SCRIPT>1</Script><STYLE>2</STYLE>3', '3'],
    ['a script never closed: its tag goes, its text stays', '<p>a</p><script>x</script >b', 'a x b'],
    ['a lone "<" is text', 'a < b &amp;&nbsp;c', 'a < b & c'],
    ['scripts never closed, many times over', `${'<script>x'.repeat(200000)}<p>a</p>`, 'x '.repeat(6000)],
    ['space collapsed across tags and entities', '  <p> a </p>\n\n<br/>&nbsp;b  ', 'a b'],
  ])('HTML: %s', (_name, html, want) => {
    expect(X.htmlToText(html)).toBe(want);
  });

  it('a broken DOCX still fails as a broken ZIP, not as too large', async () => {
    const path = join(dir, 'broken.docx');
    writeFileSync(path, 'PK not really');
    await expect(X.extractDocumentText(path)).rejects.toThrow(/end of central directory/);
  });
});

describe('DOCX text read from the XML stream', () => {
  const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
  const body = (p: string) =>
    (`<w:p><w:r><w:t>年度</w:t></w:r><w:r><w:t xml:space="preserve"> 报告 &amp; 总结 &lt;2024&gt; &#x4E2D;&#25991;&quot;</w:t></w:r></w:p>` +
    `<w:p><w:pPr><w:jc w:val="center"/></w:pPr><w:r><w:t>一</w:t><w:tab/><w:t>二</w:t><w:br/><w:t>三</w:t></w:r></w:p>` +
    `<w:tbl><w:tr><w:tc><w:p><w:r><w:t>表格</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>😀</w:t></w:r></w:p></w:tc></w:tr></w:tbl>` +
    `<w:p/><w:p><w:hyperlink r:id="rId9"><w:r><w:t>链接</w:t></w:r></w:hyperlink></w:p>` +
    `<w:p><w:del><w:r><w:delText>删掉</w:delText></w:r></w:del><w:ins><w:r><w:t>加上</w:t></w:r></w:ins></w:p>`).replace(/w:/g, p);
  const xmlWith = (p: string) =>
    `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><${p}document xmlns:${p.slice(0, -1)}="${W}" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><${p}body>${body(p)}</${p}body></${p}document>`;

  const mammothText = async (xml: string) => {
    const JSZip = (await import('jszip')).default;
    const zip = new JSZip();
    zip.file('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>');
    zip.file('_rels/.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>');
    zip.file('word/document.xml', xml);
    const { docxText } = await import('./docx');
    return docxText(await zip.generateAsync({ type: 'uint8array', compression: 'DEFLATE' }), 64000);
  };

  it.each([['w:'], ['ns0:']])('gives what mammoth gives, however the bytes are cut (prefix %s)', async (prefix) => {
    const { WordTextReader } = await import('./docx');
    const xml = new TextEncoder().encode(xmlWith(prefix));
    const want = await mammothText(xmlWith(prefix));
    expect(want).toContain('年度 报告 & 总结 <2024> 中文"');
    for (const size of [1, 2, 3, 7, 64, xml.length]) {
      const reader = new WordTextReader(64000);
      for (let at = 0; at < xml.length; at += size) reader.push(xml.subarray(at, at + size));
      expect(reader.text, `chunks of ${size}`).toBe(want);
    }
    const short = new WordTextReader(5);
    expect(short.push(xml)).toBe(false);
    expect(short.text).toBe(want.slice(0, 5));
  });
});
