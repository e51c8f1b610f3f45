// Readable text of plain-text, HTML, PDF and DOCX files.
import { readSlice, shellFiles, type MediaFiles } from './media';
import pdfWorkerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';
import type { ContentPreview } from './types';

export const TEXT_EXTENSIONS: readonly string[] = [
  'txt', 'md', 'csv', 'tsv', 'json', 'log', 'xml', 'yaml', 'yml', 'ini', 'conf', 'sql', 'srt', 'vtt',
];

/** Most UTF-16 units kept of a plain-text or HTML file. */
export const TEXT_LIMIT = 12000;

/**
 * Bytes read of a plain-text file: every UTF-16 unit costs at least one and at
 * most three bytes, so this always covers TEXT_LIMIT units, a byte-order mark
 * and a sequence cut at the end.
 */
export const TEXT_READ_BYTES = TEXT_LIMIT * 3 + 3 + 4;

/** UTF-8 with replacement characters; a leading byte-order mark is dropped. */
export function decodeUtf8(bytes: Uint8Array): string {
  return new TextDecoder('utf-8', { fatal: false, ignoreBOM: false }).decode(bytes);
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

function extensionOf(path: string): string {
  const dot = path.lastIndexOf('.');
  return dot < 0 ? '' : path.slice(dot + 1).toLowerCase();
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
  const task = lib.getDocument({ data: bytes, isEvalSupported: false, cMapUrl: PDF_CMAP_URL, cMapPacked: true });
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
  const ext = extensionOf(path);
  if (TEXT_EXTENSIONS.includes(ext)) return { text: decodeUtf8(await readHead(path, TEXT_READ_BYTES, files)).slice(0, TEXT_LIMIT) };
  if (ext === 'html' || ext === 'htm') return { text: htmlToText(decodeUtf8(await files.readFile(path))) };
  if (ext === 'pdf') return { text: await pdfText(await files.readFile(path)) };
  if (ext === 'docx') return { text: await docxText(await files.readFile(path)) };
  await files.stat(path);
  return { text: '' };
}
