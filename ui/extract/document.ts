// Readable text of plain-text, HTML, PDF and DOCX files.
import { readSlice, shellFiles, type MediaFiles } from './media';
import pdfWorkerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';
import type { ContentPreview } from './types';
import { lowerExtension } from '../common/paths';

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

/** Visible text of an HTML page: no scripts, styles or tags, two entities decoded. */
export function htmlToText(html: string): string {
  return html
    .replace(/<script[\s\S]*?<\/script>/gi, ' ')
    .replace(/<style[\s\S]*?<\/style>/gi, ' ')
    .replace(/<[^>]*>/g, ' ')
    .replace(/&nbsp;/g, ' ')
    .replace(/&amp;/g, '&')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, TEXT_LIMIT);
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

/** One line per page: the page's text items joined by spaces. */
export async function pdfText(bytes: Uint8Array): Promise<string> {
  const lib = await loadPdfJs();
  // pdf.js transfers `data` to its worker; the file service's buffers may be
  // pinned (not transferable), so the worker gets its own copy.
  const task = lib.getDocument({ data: bytes.slice(), isEvalSupported: false, cMapUrl: PDF_CMAP_URL, cMapPacked: true });
  try {
    const doc = await task.promise;
    let text = '';
    for (let n = 1; n <= doc.numPages; n++) {
      const page = await doc.getPage(n);
      const content = await page.getTextContent();
      text += content.items.map((item) => ('str' in item && typeof item.str === 'string' ? item.str : '')).join(' ') + '\n';
      page.cleanup();
    }
    return text;
  } finally {
    await task.destroy().catch(() => {});
  }
}

export async function docxText(bytes: Uint8Array): Promise<string> {
  const mammoth = await import('mammoth');
  const lib = (mammoth as unknown as { default?: typeof mammoth }).default ?? mammoth;
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
  // The browser build reads `arrayBuffer`, the Node build (tests) `buffer`.
  const input = { arrayBuffer: buffer, buffer: bytes } as unknown as { arrayBuffer: ArrayBuffer };
  const result = await lib.extractRawText(input);
  return result.value;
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
  if (ext === 'html' || ext === 'htm') return { text: htmlToText(decodeText(await files.readFile(path))) };
  if (ext === 'pdf') return { text: await pdfText(await files.readFile(path)) };
  if (ext === 'docx') return { text: await docxText(await files.readFile(path)) };
  await files.stat(path);
  return { text: '' };
}
