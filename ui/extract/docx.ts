// Text of a DOCX, inflating no part past a cap whatever the archive claims.
import { INFLATE_CAP, cappedInflate, cappedInflateYielding, inflateWhole } from './inflate';
import { DocumentTooLarge } from './tooLarge';
import { ZipRefusal, entryData, readZipDirectory, type ZipEntry } from './zip';

/**
 * Most bytes of XML handed to mammoth, all its parts together: it builds a
 * full tree of each part, at roughly a hundred times the XML's size. A larger
 * document is read by the streaming reader below, which keeps only its text.
 */
export const MAMMOTH_XML_BUDGET = 2 * 1024 * 1024;

/** Most bytes of a relationships part read to find the parts it names. */
const RELS_CAP = 1024 * 1024;

const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/';
const BODY_PARTS = ['comments', 'endnotes', 'footnotes', 'numbering', 'styles'];

const dirOf = (path: string) => path.slice(0, path.lastIndexOf('/') + 1);
const relsOf = (path: string) => `${dirOf(path)}_rels/${path.slice(path.lastIndexOf('/') + 1)}.rels`;
const resolve = (base: string, target: string) => (target.startsWith('/') ? target.slice(1) : base + target);

/** The entry's bytes inflated, or null when it is missing, broken or past `cap`. */
function readEntry(bytes: Uint8Array, entry: ZipEntry | undefined, cap: number): Uint8Array | null {
  if (!entry) return null;
  const data = entryData(bytes, entry);
  if (entry.method === 0) return data.length <= cap ? data : null;
  if (entry.method !== 8) return null;
  return inflateWhole(data, cap, false);
}

/** Targets of the relationships of the given types (last path segment of the type). */
function targets(xml: string, types: readonly string[]): Map<string, string[]> {
  const found = new Map<string, string[]>();
  for (const [tag] of xml.matchAll(/<(?:\w+:)?Relationship\b[^>]*>/g)) {
    const type = /\bType="([^"]*)"/.exec(tag)?.[1] ?? '';
    const target = /\bTarget="([^"]*)"/.exec(tag)?.[1];
    const kind = type.slice(type.lastIndexOf('/') + 1);
    if (target === undefined || !type.startsWith(REL) || !types.includes(kind)) continue;
    found.set(kind, [...(found.get(kind) ?? []), target]);
  }
  return found;
}

/** The parts mammoth will read, found the way it finds them; the main document first. */
function partsMammothReads(bytes: Uint8Array, byName: Map<string, ZipEntry>): string[] {
  const text = (name: string) => {
    const data = readEntry(bytes, byName.get(name), RELS_CAP);
    return data ? new TextDecoder().decode(data) : '';
  };
  const pick = (base: string, list: string[] | undefined, fallback: string) =>
    (list ?? []).map((t) => resolve(base, t)).find((p) => byName.has(p)) ?? fallback;
  const main = pick('', targets(text('_rels/.rels'), ['officeDocument']).get('officeDocument'), 'word/document.xml');
  const related = targets(text(relsOf(main)), BODY_PARTS);
  const body = BODY_PARTS.map((kind) => pick(dirOf(main), related.get(kind), `word/${kind}.xml`));
  const parts = [main, ...body];
  return [...new Set([...parts, ...parts.map(relsOf), '[Content_Types].xml', '_rels/.rels'])];
}

/**
 * Whether everything mammoth will inflate fits its budget, counted by
 * inflating each part (the directory's sizes may lie); a part named twice
 * in the archive counts twice.
 */
function fitsMammoth(bytes: Uint8Array, entries: ZipEntry[], parts: string[]): boolean {
  let left = MAMMOTH_XML_BUDGET;
  for (const entry of entries) {
    if (!parts.includes(entry.name)) continue;
    const data = entryData(bytes, entry);
    let size: number;
    if (entry.method === 0) size = data.length;
    else if (entry.method === 8) {
      const got = cappedInflate(data, left);
      if (got.over) return false;
      size = got.bytes;
    } else continue; // mammoth fails on it by itself
    left -= size;
    if (left < 0) return false;
  }
  return true;
}

const WORD_NS = /xmlns:([\w.-]+)="(?:http:\/\/schemas\.openxmlformats\.org\/wordprocessingml\/2006\/main|http:\/\/purl\.oclc\.org\/ooxml\/wordprocessingml\/main)"/;
const ENTITIES: Record<string, string> = { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" };
const decodeEntities = (s: string) =>
  s.includes('&')
    ? s.replace(/&(#x[0-9a-fA-F]+|#\d+|\w+);/g, (whole, e: string) => {
      if (e[0] !== '#') return ENTITIES[e] ?? whole;
      const code = e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
      return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    })
    : s;

/** Longest unfinished tag kept across chunks; past it the tag is dropped as junk. */
const MAX_PENDING = 64 * 1024;

/**
 * Text runs of WordprocessingML read from a stream of XML, as mammoth writes
 * raw text: a paragraph ends in a blank line (empty ones in a row make one),
 * tabs kept, breaks dropped. Stops
 * once `limit` characters are in hand.
 */
export class WordTextReader {
  private parts: string[] = [];
  private length = 0;
  private pending = '';
  private inText = false;
  private prefix: string | null = null;
  private decoder = new TextDecoder('utf-8');
  constructor(private readonly limit: number) {}

  get full(): boolean {
    return this.length >= this.limit;
  }

  get text(): string {
    return this.parts.join('').slice(0, this.limit);
  }

  private add(s: string) {
    if (!s || this.full) return;
    this.parts.push(s);
    this.length += s.length;
  }

  /** A blank line, one however many empty paragraphs follow each other. */
  private paragraphEnd() {
    if (this.parts.length > 0 && this.parts[this.parts.length - 1] === '\n\n') return;
    this.add('\n\n');
  }

  /** Feeds the next bytes; false once enough text is in hand. */
  push(chunk: Uint8Array): boolean {
    let s = this.pending + this.decoder.decode(chunk, { stream: true });
    this.pending = '';
    if (this.prefix === null) {
      const root = s.indexOf('<', s.indexOf('?>') + 1);
      const close = root < 0 ? -1 : s.indexOf('>', root);
      if (close < 0 && s.length < MAX_PENDING) {
        this.pending = s;
        return true;
      }
      this.prefix = WORD_NS.exec(s.slice(0, close < 0 ? MAX_PENDING : close))?.[1] ?? 'w';
    }
    const p = this.prefix;
    let at = 0;
    while (!this.full) {
      const open = s.indexOf('<', at);
      if (open < 0) {
        if (this.inText) {
          // Hold back an entity that may go on in the next chunk.
          const amp = s.lastIndexOf('&');
          const cut = amp >= at && s.length - amp <= 12 && s.indexOf(';', amp) < 0 ? amp : s.length;
          this.add(decodeEntities(s.slice(at, cut)));
          this.pending = s.slice(cut);
        }
        break;
      }
      if (this.inText) this.add(decodeEntities(s.slice(at, open)));
      const close = s.indexOf('>', open);
      if (close < 0) {
        this.pending = s.length - open <= MAX_PENDING ? s.slice(open) : '';
        break;
      }
      // Compared in place: a part may hold millions of tags.
      const closing = s.charCodeAt(open + 1) === 0x2f;
      const from = open + (closing ? 2 : 1);
      const selfClosing = s.charCodeAt(close - 1) === 0x2f;
      const is = (local: string) => {
        if (!s.startsWith(p, from) || s.charCodeAt(from + p.length) !== 0x3a || !s.startsWith(local, from + p.length + 1)) return false;
        const after = s.charCodeAt(from + p.length + 1 + local.length);
        return after === 0x3e || after === 0x2f || after === 0x20 || after === 0x09 || after === 0x0a || after === 0x0d;
      };
      if (is('t')) this.inText = !closing && !selfClosing;
      else if (!closing && is('tab')) this.add('\t');
      else if (is('p') && (closing || selfClosing)) this.paragraphEnd();
      at = close + 1;
    }
    return !this.full;
  }
}

/** Runs of empty paragraphs as one blank line, as the streamed reader writes them. */
export const collapseBlankLines = (text: string) => text.replace(/\n{3,}/g, '\n\n');

/** Text of the main document read straight from its inflating XML, up to `limit` characters. */
async function streamedText(bytes: Uint8Array, entry: ZipEntry | undefined, limit: number): Promise<string> {
  if (!entry) throw new DocumentTooLarge('no main document');
  const reader = new WordTextReader(limit);
  const data = entryData(bytes, entry);
  if (entry.method === 0) {
    // Stored: fed as the inflater would feed it, a chunk at a time.
    for (let at = 0; at < Math.min(data.length, INFLATE_CAP) && reader.push(data.subarray(at, Math.min(at + 65536, INFLATE_CAP))); at += 65536) {
      if (at % (4 * 1024 * 1024) === 0) await new Promise((resolve) => setTimeout(resolve, 0));
    }
  } else if (entry.method === 8) {
    await cappedInflateYielding(data, INFLATE_CAP, { sink: (chunk) => reader.push(chunk) });
  }
  return reader.text;
}

/**
 * Text of a DOCX, at most `limit` characters. A package whose parts fit
 * the budget goes through mammoth; a larger one gives the text of its first
 * part that fits; a ZIP built like a bomb is refused.
 */
export async function docxText(bytes: Uint8Array, limit: number): Promise<string> {
  let entries: ZipEntry[];
  try {
    entries = readZipDirectory(bytes);
  } catch (e) {
    if (e instanceof ZipRefusal) throw new DocumentTooLarge(e.message);
    throw e;
  }
  const byName = new Map(entries.map((e) => [e.name, e]));
  const parts = partsMammothReads(bytes, byName);
  if (!fitsMammoth(bytes, entries, parts)) {
    const text = await streamedText(bytes, byName.get(parts[0]), limit);
    if (!text.trim()) throw new DocumentTooLarge('no text within the cap');
    return text;
  }
  const mammoth = await import('mammoth');
  const lib = (mammoth as unknown as { default?: typeof mammoth }).default ?? mammoth;
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
  // The browser build reads `arrayBuffer`, the Node build (tests) `buffer`.
  const input = { arrayBuffer: buffer, buffer: bytes } as unknown as { arrayBuffer: ArrayBuffer };
  const result = await lib.extractRawText(input);
  return collapseBlankLines(result.value).slice(0, limit);
}
