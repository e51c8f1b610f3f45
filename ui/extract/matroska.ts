// The picture size of a Matroska or WebM file's first video track, from the
// EBML elements at the start of the file. Never throws: bad data gives no answer.

export interface VideoSize {
  width: number;
  height: number;
}

/** How much of a file the reader is handed: muxers write the track list before the first cluster. */
export const MATROSKA_HEAD_BYTES = 256 * 1024;

const EBML = 0x1a45dfa3;
const SEGMENT = 0x18538067;
const TRACKS = 0x1654ae6b;
const CLUSTER = 0x1f43b675;
const TRACK_ENTRY = 0xae;
const TRACK_TYPE = 0x83;
const VIDEO = 0xe0;
const PIXEL_WIDTH = 0xb0;
const PIXEL_HEIGHT = 0xba;
const DISPLAY_WIDTH = 0x54b0;
const DISPLAY_HEIGHT = 0x54ba;

interface Element {
  id: number;
  /** Payload start and end (end clipped to the data for an unknown size). */
  start: number;
  end: number;
  /** The declared size runs past the data. */
  cut: boolean;
}

/** A variable-length number at p: its length and value, the marker bit kept for ids. */
function vint(b: Uint8Array, p: number, keepMarker: boolean): { len: number; value: number; unknown: boolean } | null {
  if (p >= b.length) return null;
  const first = b[p];
  if (first === 0) return null;
  let len = 1;
  while (!(first & (0x80 >> (len - 1)))) len++;
  if (p + len > b.length || (keepMarker && len > 4)) return null;
  let value = keepMarker ? first : first & (0xff >> len);
  let allOnes = value === 0xff >> len;
  for (let i = 1; i < len; i++) {
    value = value * 256 + b[p + i];
    if (b[p + i] !== 0xff) allOnes = false;
  }
  return { len, value, unknown: !keepMarker && allOnes };
}

function elementAt(b: Uint8Array, p: number, end: number): Element | null {
  const id = vint(b, p, true);
  if (!id) return null;
  const size = vint(b, p + id.len, false);
  if (!size) return null;
  const start = p + id.len + size.len;
  if (start > end) return null;
  if (size.unknown) return { id: id.value, start, end, cut: false };
  const declaredEnd = start + size.value;
  return { id: id.value, start, end: Math.min(declaredEnd, end), cut: declaredEnd > end };
}

function* children(b: Uint8Array, start: number, end: number): Generator<Element> {
  let p = start;
  while (p < end) {
    const e = elementAt(b, p, end);
    if (!e) return;
    yield e;
    if (e.cut) return;
    p = e.end;
  }
}

function uint(b: Uint8Array, e: Element): number {
  let v = 0;
  for (let i = e.start; i < e.end && i < e.start + 8; i++) v = v * 256 + b[i];
  return v;
}

function videoSizeOf(b: Uint8Array, video: Element): VideoSize | null {
  const v: Record<number, number> = {};
  for (const e of children(b, video.start, video.end)) if (!e.cut) v[e.id] = uint(b, e);
  // The display size carries the pixel aspect ratio, as players show the picture.
  if (v[DISPLAY_WIDTH] > 0 && v[DISPLAY_HEIGHT] > 0) return { width: v[DISPLAY_WIDTH], height: v[DISPLAY_HEIGHT] };
  if (v[PIXEL_WIDTH] > 0 && v[PIXEL_HEIGHT] > 0) return { width: v[PIXEL_WIDTH], height: v[PIXEL_HEIGHT] };
  return null;
}

function firstVideoTrack(b: Uint8Array, tracks: Element): VideoSize | null {
  for (const entry of children(b, tracks.start, tracks.end)) {
    if (entry.id !== TRACK_ENTRY || entry.cut) continue;
    let type = 0;
    let video: Element | null = null;
    for (const e of children(b, entry.start, entry.end)) {
      if (e.id === TRACK_TYPE && !e.cut) type = uint(b, e);
      else if (e.id === VIDEO && !e.cut) video = e;
    }
    if (video && (type === 1 || type === 0)) {
      const size = videoSizeOf(b, video);
      if (size) return size;
    }
  }
  return null;
}

/** Size of the first video track found in the bytes (the start of a file), or null. */
export function readMatroskaVideoSize(bytes: Uint8Array): VideoSize | null {
  try {
    const top = children(bytes, 0, bytes.length);
    const header = top.next();
    if (header.done || header.value.id !== EBML) return null;
    for (const seg of top) {
      if (seg.id !== SEGMENT) continue;
      for (const e of children(bytes, seg.start, seg.end)) {
        if (e.id === CLUSTER) return null; // the track list lies elsewhere
        if (e.id === TRACKS) return e.cut ? null : firstVideoTrack(bytes, e);
      }
      return null;
    }
  } catch {
    // malformed
  }
  return null;
}
