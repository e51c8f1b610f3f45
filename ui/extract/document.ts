// Readable text of plain-text, HTML, PDF and DOCX files.
import { readSlice, shellFiles, type MediaFiles } from './media';
import pdfWorkerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';
import type { ContentPreview } from './types';
import { lowerExtension } from '../common/paths';
import { docxText } from './docx';
import { INFLATE_CAP } from './inflate';
import { scanPdfStreams } from './pdfScan';
import { DocumentTooLarge } from './tooLarge';

export { docxText } from './docx';
export { MSG_DOCUMENT_TOO_LARGE } from './tooLarge';

export const TEXT_EXTENSIONS: readonly string[] = [
  'txt', 'md', 'csv', 'tsv', 'json', 'log', 'xml', 'yaml', 'yml', 'ini', 'conf', 'sql', 'srt', 'vtt',
];

/** Most UTF-16 units kept of a plain-text or HTML file. */
export const TEXT_LIMIT = 12000;

/**
 * Bytes read of a plain-text file: every UTF-16 unit costs at most four bytes
 * (GB18030 writes some BMP characters in four), so this always covers
 * TEXT_LIMIT units, a byte-order mark and a sequence cut at the end.
 */
export const TEXT_READ_BYTES = TEXT_LIMIT * 4 + 3 + 4;

/** UTF-8 with replacement characters; a leading byte-order mark is dropped. */
export function decodeUtf8(bytes: Uint8Array): string {
  return new TextDecoder('utf-8', { fatal: false, ignoreBOM: false }).decode(bytes);
}

/**
 * Text of a file's bytes: UTF-8 (with or without a byte-order mark) when the
 * bytes are valid UTF-8, else GB18030, which many Chinese editors save (GBK
 * is part of it). `cut` says the bytes are the head of a longer file, so a
 * sequence cut at their end is not held against them.
 */
export function decodeText(bytes: Uint8Array, cut = false): string {
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: false }).decode(bytes, { stream: cut });
  } catch {
    // not UTF-8
  }
  try {
    return new TextDecoder('gb18030').decode(bytes, { stream: cut });
  } catch {
    // a web view without the GB18030 decoder
    return decodeUtf8(bytes);
  }
}

/**
 * Bytes read of an HTML page: its visible text may come after long scripts,
 * styles and inline images, but not after this many.
 */
export const HTML_READ_BYTES = 16 * 1024 * 1024;

/**
 * Visible text of an HTML page: no scripts, styles or tags, two entities
 * decoded, white space collapsed. Walks the page only until TEXT_LIMIT units
 * are in hand: a page of millions of tags is not rewritten whole.
 */
export function htmlToText(html: string): string {
  const parts: string[] = [];
  let length = 0;
  let endsInSpace = true; // also drops leading space
  const add = (raw: string) => {
    let text = raw.replace(/&nbsp;/g, ' ').replace(/&amp;/g, '&').replace(/\s+/g, ' ');
    if (endsInSpace && text.startsWith(' ')) text = text.slice(1);
    if (!text) return;
    parts.push(text);
    length += text.length;
    endsInSpace = text.endsWith(' ');
  };
  const blockEnds: Record<string, RegExp> = { script: /<\/script>/gi, style: /<\/style>/gi };
  // Once no end follows, none follows later either: each is looked for once.
  const endless = new Set<string>();
  let at = 0;
  while (at < html.length && length <= TEXT_LIMIT) {
    const open = html.indexOf('<', at);
    if (open < 0) {
      add(html.slice(at));
      break;
    }
    add(html.slice(at, open));
    const block = /^<(script|style)/i.exec(html.slice(open, open + 7))?.[1].toLowerCase();
    let next = -1;
    if (block && !endless.has(block)) {
      const end = blockEnds[block];
      end.lastIndex = open;
      if (end.exec(html)) next = end.lastIndex;
      else endless.add(block);
    }
    if (next < 0) {
      const close = html.indexOf('>', open);
      if (close < 0) {
        // Not a tag: the rest is text.
        add(html.slice(open));
        break;
      }
      next = close + 1;
    }
    add(' ');
    at = next;
  }
  return parts.join('').trim().slice(0, TEXT_LIMIT);
}

/** Where the pdf.js worker script is served from. */
export const PDF_WORKER_URL: string = pdfWorkerUrl;

/** Where pdf.js finds its CJK character maps (copied there by the build). */
export const PDF_CMAP_URL = '/pdfjs/cmaps/';

type PdfJs = typeof import('pdfjs-dist');
let pdfjs: Promise<PdfJs> | null = null;

/** pdf.js, loaded on first use, parsing in its worker served from the embedded assets. */
function loadPdfJs(): Promise<PdfJs> {
  pdfjs ??= import('pdfjs-dist').then((lib) => {
    lib.GlobalWorkerOptions.workerSrc = pdfWorkerUrl;
    return lib;
  });
  return pdfjs;
}

/**
 * Most characters of text taken from a PDF or DOCX: well past what naming
 * sends, and the rest of the document is not read.
 */
export const DOCUMENT_TEXT_CAP = 64000;

/** Bytes all of a PDF's streams may decode to in the check before pdf.js sees it. */
export const PDF_SCAN_TOTAL = 1024 * 1024 * 1024;

/** Pages looked at for text at most: a file claiming millions of empty pages is not walked through. */
export const PDF_MAX_PAGES = 5000;

/**
 * One line per page: the page's text items joined by spaces, pages read
 * until `limit` characters are in hand. A PDF with a stream decoding past
 * the cap is refused before pdf.js, which decodes a stream whole, sees it;
 * one encrypted under a password other than the empty one gives no text.
 */
export async function pdfText(bytes: Uint8Array, limit = DOCUMENT_TEXT_CAP): Promise<string> {
  const scan = await scanPdfStreams(bytes, INFLATE_CAP, PDF_SCAN_TOTAL);
  if (scan.overAt !== null) throw new DocumentTooLarge(`stream at ${scan.overAt}`);
  // pdf.js could not open it without a password either; unchecked, it does not see it.
  if (scan.locked) return '';
  const lib = await loadPdfJs();
  // pdf.js transfers `data` to its worker; the file service's buffers may be
  // pinned (not transferable), so the worker gets its own copy. Text only:
  // no fonts for drawing, no images decoded.
  const task = lib.getDocument({
    data: bytes.slice(),
    isEvalSupported: false,
    disableFontFace: true,
    maxImageSize: 0,
    enableXfa: false,
    // Its warnings (a page left unread when enough text is in hand) are no news.
    verbosity: lib.VerbosityLevel.ERRORS,
    cMapUrl: PDF_CMAP_URL,
    cMapPacked: true,
  });
  try {
    const doc = await task.promise;
    let text = '';
    for (let n = 1; n <= Math.min(doc.numPages, PDF_MAX_PAGES) && text.length < limit; n++) {
      const page = await doc.getPage(n);
      // Streamed, so a page's text stops being made once enough is in hand.
      const reader = page.streamTextContent().getReader();
      const items: string[] = [];
      let length = text.length;
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        for (const item of (value as { items: unknown[] }).items) {
          const str = (item as { str?: unknown }).str;
          if (typeof str !== 'string') continue;
          items.push(str);
          length += str.length + 1;
        }
        // Left unread, the page's stream holds its worker back until the
        // document is destroyed below.
        if (length >= limit) break;
      }
      text += items.join(' ') + '\n';
      page.cleanup();
    }
    return text.slice(0, limit);
  } finally {
    await task.destroy().catch(() => {});
  }
}

async function readHead(path: string, length: number, files: MediaFiles): Promise<Uint8Array> {
  const handle = await files.open(path);
  try {
    return await readSlice(handle, 0, length);
  } finally {
    await handle.close().catch(() => {});
  }
}

/**
 * Text of a document for naming; "" for kinds without readable text. A plain
 * text file is read only as far as its kept part reaches, and a file of
 * another kind is not read at all (a missing file still fails).
 */
export async function extractDocumentText(path: string, files: MediaFiles = shellFiles): Promise<ContentPreview> {
  const ext = lowerExtension(path);
  if (TEXT_EXTENSIONS.includes(ext)) {
    const head = await readHead(path, TEXT_READ_BYTES, files);
    return { text: decodeText(head, head.length === TEXT_READ_BYTES).slice(0, TEXT_LIMIT) };
  }
  if (ext === 'html' || ext === 'htm') {
    const { size } = await files.stat(path);
    const head = await readHead(path, Math.min(size, HTML_READ_BYTES), files);
    return { text: htmlToText(decodeText(head, head.length === HTML_READ_BYTES)) };
  }
  if (ext === 'pdf') return { text: await pdfText(await files.readFile(path)) };
  if (ext === 'docx') return { text: await docxText(await files.readFile(path), DOCUMENT_TEXT_CAP) };
  await files.stat(path);
  return { text: '' };
}
