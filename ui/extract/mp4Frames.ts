// Frames of MP4/MOV videos decoded with WebCodecs from byte ranges of the file:
// only the "moov" index and the samples from the key frame before the wanted
// moment are read, one sample at a time, so a clip of any size costs a few
// megabytes beyond the decoder itself.
import { readMp4TrackHeader, readSlice, type MediaFileHandle, type MediaFiles, type Rotation } from './media';

/** The index box is read whole; beyond this the file is not handled here. */
export const MOOV_LIMIT = 64 * 1024 * 1024;
/** Samples decoded past the wanted one, so reordered frames come out. */
const REORDER_SLACK = 8;
/** Encoded samples handed to the decoder ahead of its output. */
const DECODE_QUEUE = 2;

export interface Mp4VideoTrack {
  /** Seconds; 0 when the file does not say. */
  duration: number;
  codec: string;
  description?: Uint8Array;
  codedWidth: number;
  codedHeight: number;
  timescale: number;
  /** Turn of the file's first track header (0 when it has none). */
  rotation: Rotation;
  /** Per sample, in decode order; typed arrays, as long clips have many samples. */
  offsets: Float64Array;
  sizes: Uint32Array;
  /** Presentation times in track units. */
  cts: Float64Array;
  /** 1 for key frames. */
  sync: Uint8Array;
}

function u32(b: Uint8Array, i: number): number {
  return b[i] * 0x1000000 + ((b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]);
}
function i32(b: Uint8Array, i: number): number {
  return (b[i] << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3];
}
function u64(b: Uint8Array, i: number): number {
  return u32(b, i) * 0x100000000 + u32(b, i + 4);
}
function type4(b: Uint8Array, i: number): string {
  return String.fromCharCode(b[i], b[i + 1], b[i + 2], b[i + 3]);
}

interface Box {
  type: string;
  start: number;
  end: number;
}

function children(b: Uint8Array, start: number, end: number): Box[] {
  const out: Box[] = [];
  let p = start;
  while (p + 8 <= end) {
    let size = u32(b, p);
    let header = 8;
    if (size === 1) {
      if (p + 16 > end) break;
      size = u64(b, p + 8);
      header = 16;
    } else if (size === 0) size = end - p;
    if (size < header || p + size > end) break;
    out.push({ type: type4(b, p + 4), start: p + header, end: p + size });
    p += size;
  }
  return out;
}

function child(b: Uint8Array, box: Box | undefined, type: string): Box | undefined {
  return box ? children(b, box.start, box.end).find((c) => c.type === type) : undefined;
}

function hex2(n: number): string {
  return n.toString(16).padStart(2, '0');
}

/** WebCodecs codec text of an HEVC configuration record. */
function hevcCodec(entry: string, c: Uint8Array): string {
  const space = ['', 'A', 'B', 'C'][c[1] >> 6];
  const tier = (c[1] & 0x20) ? 'H' : 'L';
  const profile = c[1] & 0x1f;
  let compat = u32(c, 2);
  let reversed = 0;
  for (let i = 0; i < 32; i++) {
    reversed = (reversed * 2) + (compat & 1);
    compat = Math.floor(compat / 2);
  }
  const constraints: string[] = [];
  for (let i = 6; i < 12; i++) constraints.push(c[i].toString(16).toUpperCase());
  while (constraints.length > 1 && constraints[constraints.length - 1] === '0') constraints.pop();
  return `${entry}.${space}${profile}.${reversed.toString(16).toUpperCase()}.${tier}${c[12]}.${constraints.join('.')}`;
}

function parseVideoTrack(b: Uint8Array, trak: Box, movieDuration: number): Mp4VideoTrack | null {
  const mdia = child(b, trak, 'mdia');
  const hdlr = child(b, mdia, 'hdlr');
  if (!hdlr || type4(b, hdlr.start + 8) !== 'vide') return null;
  const mdhd = child(b, mdia, 'mdhd');
  const stbl = child(b, child(b, mdia, 'minf'), 'stbl');
  if (!mdhd || !stbl) return null;
  const v1 = b[mdhd.start] === 1;
  const timescale = v1 ? u32(b, mdhd.start + 20) : u32(b, mdhd.start + 12);
  const trackDuration = v1 ? u64(b, mdhd.start + 24) : u32(b, mdhd.start + 16);
  if (!timescale) return null;

  const stsd = child(b, stbl, 'stsd');
  if (!stsd) return null;
  const entry = children(b, stsd.start + 8, stsd.end)[0];
  if (!entry) return null;
  const codedWidth = (b[entry.start + 24] << 8) | b[entry.start + 25];
  const codedHeight = (b[entry.start + 26] << 8) | b[entry.start + 27];
  const configs = children(b, entry.start + 78, entry.end);
  let codec: string;
  let description: Uint8Array | undefined;
  const avcC = configs.find((c) => c.type === 'avcC');
  const hvcC = configs.find((c) => c.type === 'hvcC');
  if ((entry.type === 'avc1' || entry.type === 'avc3') && avcC) {
    description = b.slice(avcC.start, avcC.end);
    codec = `${entry.type}.${hex2(description[1])}${hex2(description[2])}${hex2(description[3])}`;
  } else if ((entry.type === 'hvc1' || entry.type === 'hev1') && hvcC) {
    description = b.slice(hvcC.start, hvcC.end);
    codec = hevcCodec(entry.type, description);
  } else {
    return null;
  }

  // Sample sizes.
  const stsz = child(b, stbl, 'stsz');
  if (!stsz) return null;
  const fixed = u32(b, stsz.start + 4);
  const count = u32(b, stsz.start + 8);
  if (count === 0) return null;
  if (!fixed && stsz.start + 12 + count * 4 > stsz.end) return null;
  const sizes = new Uint32Array(count);
  for (let i = 0; i < count; i++) sizes[i] = fixed || u32(b, stsz.start + 12 + i * 4);

  // Chunk offsets and samples per chunk.
  const stco = child(b, stbl, 'stco');
  const co64 = child(b, stbl, 'co64');
  const chunkOffsets: number[] = [];
  if (stco) for (let i = 0, n = u32(b, stco.start + 4); i < n; i++) chunkOffsets.push(u32(b, stco.start + 8 + i * 4));
  else if (co64) for (let i = 0, n = u32(b, co64.start + 4); i < n; i++) chunkOffsets.push(u64(b, co64.start + 8 + i * 8));
  else return null;
  const stsc = child(b, stbl, 'stsc');
  if (!stsc) return null;
  const runs: { first: number; per: number }[] = [];
  for (let i = 0, n = u32(b, stsc.start + 4); i < n; i++) runs.push({ first: u32(b, stsc.start + 8 + i * 12), per: u32(b, stsc.start + 12 + i * 12) });
  const offsets = new Float64Array(count);
  let s = 0;
  for (let r = 0; r < runs.length && s < count; r++) {
    const lastChunk = r + 1 < runs.length ? runs[r + 1].first - 1 : chunkOffsets.length;
    for (let ch = runs[r].first; ch <= lastChunk && s < count; ch++) {
      let at = chunkOffsets[ch - 1];
      if (at === undefined) break;
      for (let k = 0; k < runs[r].per && s < count; k++) {
        offsets[s] = at;
        at += sizes[s];
        s++;
      }
    }
  }
  if (s < count) return null;

  // Times.
  const stts = child(b, stbl, 'stts');
  if (!stts) return null;
  // Decode times first, turned into presentation times in place.
  const cts = new Float64Array(count);
  let t = 0;
  s = 0;
  for (let i = 0, n = u32(b, stts.start + 4); i < n && s < count; i++) {
    const times = u32(b, stts.start + 8 + i * 8);
    const delta = u32(b, stts.start + 12 + i * 8);
    for (let k = 0; k < times && s < count; k++, s++) {
      cts[s] = t;
      t += delta;
    }
  }
  for (; s < count; s++) cts[s] = t;
  const ctts = child(b, stbl, 'ctts');
  if (ctts) {
    const signed = b[ctts.start] === 1;
    s = 0;
    for (let i = 0, n = u32(b, ctts.start + 4); i < n && s < count; i++) {
      const times = u32(b, ctts.start + 8 + i * 8);
      const off = signed ? i32(b, ctts.start + 12 + i * 8) : u32(b, ctts.start + 12 + i * 8);
      for (let k = 0; k < times && s < count; k++, s++) cts[s] += off;
    }
  }
  const stss = child(b, stbl, 'stss');
  const sync = new Uint8Array(count).fill(stss ? 0 : 1);
  if (stss) for (let i = 0, n = u32(b, stss.start + 4); i < n; i++) {
    const k = u32(b, stss.start + 8 + i * 4) - 1;
    if (k >= 0 && k < count) sync[k] = 1;
  }
  sync[0] = 1;

  const seconds = trackDuration > 0 ? trackDuration / timescale : movieDuration;
  return { duration: seconds, codec, description, codedWidth, codedHeight, timescale, rotation: 0, offsets, sizes, cts, sync };
}

/** The first video track of an MP4/MOV file, or null when it cannot be decoded here. */
export async function readMp4VideoTrack(handle: MediaFileHandle): Promise<Mp4VideoTrack | null> {
  const size = Number((await handle.stat()).size);
  let p = 0;
  for (let probes = 0; p + 8 <= size && probes < 256; probes++) {
    const h = await readSlice(handle, p, 16);
    if (h.length < 8) return null;
    let boxSize = u32(h, 0);
    let header = 8;
    if (boxSize === 1) {
      if (h.length < 16) return null;
      boxSize = u64(h, 8);
      header = 16;
    } else if (boxSize === 0) boxSize = size - p;
    if (boxSize < header || p + boxSize > size) return null;
    if (type4(h, 4) === 'moov') {
      if (boxSize > MOOV_LIMIT) return null;
      const moov = await readSlice(handle, p, boxSize);
      const boxes = children(moov, header, moov.length);
      const mvhd = boxes.find((x) => x.type === 'mvhd');
      let movieDuration = 0;
      if (mvhd) {
        const v1 = moov[mvhd.start] === 1;
        const scale = v1 ? u32(moov, mvhd.start + 20) : u32(moov, mvhd.start + 12);
        const d = v1 ? u64(moov, mvhd.start + 24) : u32(moov, mvhd.start + 16);
        movieDuration = scale ? d / scale : 0;
      }
      // Only the sample tables are kept; the index bytes go when this returns.
      for (const trak of boxes.filter((x) => x.type === 'trak')) {
        const track = parseVideoTrack(moov, trak, movieDuration);
        if (track) {
          track.rotation = readMp4TrackHeader(moov)?.rotation ?? 0;
          return track;
        }
      }
      return null;
    }
    p += boxSize;
  }
  return null;
}

export function supportsWebCodecs(): boolean {
  return typeof VideoDecoder !== 'undefined' && typeof EncodedVideoChunk !== 'undefined';
}

/** Samples to decode for a moment: from `key` to `last`, showing `target`. */
export interface SampleRun {
  key: number;
  target: number;
  last: number;
}

/**
 * The sample shown at `seconds` (the latest presentation time not after it;
 * the first sample when all come later), the key frame at or before it in
 * decode order, and the last sample to decode so reordered frames come out.
 */
export function samplesFor(track: Mp4VideoTrack, seconds: number): SampleRun {
  const want = seconds * track.timescale;
  const { cts, sync } = track;
  const n = cts.length;
  let target = 0;
  for (let i = 0; i < n; i++) {
    if (cts[i] <= want && cts[i] >= cts[target]) target = i;
  }
  if (cts[target] > want) target = 0;
  let key = target;
  while (key > 0 && !sync[key]) key--;
  return { key, target, last: Math.min(n - 1, target + REORDER_SLACK) };
}

/** Reads samples in order; skips the seek when a sample follows the last one read. */
class SampleReader {
  private at = -1;
  constructor(private readonly handle: MediaFileHandle) {}

  async read(offset: number, size: number): Promise<Uint8Array> {
    if (offset !== this.at) await this.handle.seek(offset, 'start');
    this.at = -1;
    // One read answers in full but for a short file; the answer is used as is, never copied.
    const first = await this.handle.read(size);
    let data = first;
    if (first.length < size && first.length > 0) {
      const rest = await readSlice(this.handle, offset + first.length, size - first.length);
      data = new Uint8Array(first.length + rest.length);
      data.set(first);
      data.set(rest, first.length);
    }
    if (data.length === size) this.at = offset + size;
    return data;
  }
}

function microseconds(track: Mp4VideoTrack, i: number): number {
  return Math.round((track.cts[i] / track.timescale) * 1e6);
}

/**
 * Decodes the frame shown at `seconds`: from the key frame at or before it up
 * to it, one sample in memory at a time, with a fresh decoder that is closed
 * before this returns. The caller closes the returned frame.
 */
export async function decodeFrameAt(handle: MediaFileHandle, track: Mp4VideoTrack, seconds: number): Promise<VideoFrame> {
  const { key, target, last } = samplesFor(track, seconds);
  const wantUs = microseconds(track, target);

  let best: VideoFrame | null = null;
  let failure: unknown = null;
  let wake: (() => void) | null = null;
  const poke = () => {
    const w = wake;
    wake = null;
    w?.();
  };
  const decoder = new VideoDecoder({
    output: (frame) => {
      // Keep the latest frame not after the wanted one; every other is closed at once.
      if (frame.timestamp <= wantUs + 1 && (!best || frame.timestamp >= best.timestamp)) {
        best?.close();
        best = frame;
      } else {
        frame.close();
      }
      poke();
    },
    error: (e) => {
      failure = e;
      poke();
    },
  });
  const onDequeue = () => poke();
  decoder.addEventListener('dequeue', onDequeue);
  const done = () => failure !== null || (best !== null && (best as VideoFrame).timestamp >= wantUs);
  try {
    decoder.configure({
      codec: track.codec,
      description: track.description,
      codedWidth: track.codedWidth,
      codedHeight: track.codedHeight,
      optimizeForLatency: true,
      hardwareAcceleration: 'prefer-software',
    });
    const reader = new SampleReader(handle);
    for (let i = key; i <= last && !done(); i++) {
      const data = await reader.read(track.offsets[i], track.sizes[i]);
      if (done()) break;
      decoder.decode(new EncodedVideoChunk({ type: track.sync[i] ? 'key' : 'delta', timestamp: microseconds(track, i), data }));
      // A short queue: few encoded samples and decoded pictures are alive at once.
      while (decoder.decodeQueueSize > DECODE_QUEUE && !done()) {
        await new Promise<void>((r) => {
          wake = r;
          setTimeout(poke, 5);
        });
      }
    }
    // Once the wanted picture is out, the rest of the queue is dropped.
    if (!done()) await decoder.flush();
  } catch (e) {
    failure = failure ?? e;
  } finally {
    decoder.removeEventListener('dequeue', onDequeue);
    if (decoder.state !== 'closed') decoder.close();
  }
  const frame = best as VideoFrame | null;
  if (failure || !frame) {
    frame?.close();
    throw failure ?? new Error('no frame decoded');
  }
  return frame;
}

export async function openMp4(path: string, files: MediaFiles): Promise<{ handle: MediaFileHandle; track: Mp4VideoTrack } | null> {
  const handle = await files.open(path);
  try {
    const track = await readMp4VideoTrack(handle);
    if (track) {
      const support = await VideoDecoder.isConfigSupported({
        codec: track.codec,
        description: track.description,
        codedWidth: track.codedWidth,
        codedHeight: track.codedHeight,
      });
      if (support.supported) return { handle, track };
    }
  } catch {
    // not handled here
  }
  await handle.close().catch(() => {});
  return null;
}
