// Frames of MP4/MOV videos decoded with WebCodecs from byte ranges of the file:
// only the "moov" index and the samples from the key frame before the wanted
// moment are read, one sample at a time, so a clip of any size costs a few
// megabytes beyond the decoder itself.
import { ByteReader, bigEndian } from './bytes';
import { boxAtPath, childBox, childBoxes, fileBoxes, type IsoBox } from './isoBoxes';
import { readMp4TrackHeader, readSlice, type MediaFileHandle, type MediaFiles, type Rotation } from './media';

/** The index box is read whole; beyond this the file is not handled here. */
export const MOOV_LIMIT = 64 * 1024 * 1024;
/**
 * Samples of one track at most: about 19 hours at 60 frames a second, and
 * 21 bytes of tables each (under 90 MB), whatever count a file claims.
 */
export const MAX_SAMPLES = 1 << 22;
/** One encoded picture is never read beyond this (an 8K intra frame is a few MB). */
export const MAX_SAMPLE_BYTES = 64 * 1024 * 1024;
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

function hex2(n: number): string {
  return n.toString(16).padStart(2, '0');
}

/** WebCodecs codec text of an HEVC configuration record. */
function hevcCodec(entry: string, c: Uint8Array): string {
  if (c.length < 13) throw new RangeError('short hvcC');
  const space = ['', 'A', 'B', 'C'][c[1] >> 6];
  const tier = (c[1] & 0x20) ? 'H' : 'L';
  const profile = c[1] & 0x1f;
  let compat = bigEndian(c).u32(2);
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

/**
 * A table box's entry count, checked against the box: `fixed` header bytes
 * before the entries, `width` bytes per entry. Null when the entries would
 * run past the box.
 */
function tableCount(r: ByteReader, box: IsoBox, fixed: number, width: number): number | null {
  if (box.end - box.start < fixed) return null;
  const n = r.u32(box.start + fixed - 4);
  return n <= (box.end - box.start - fixed) / width ? n : null;
}

function parseVideoTrack(r: ByteReader, trak: IsoBox, movieDuration: number, fileSize: number): Mp4VideoTrack | null {
  const mdia = childBox(r, trak, 'mdia');
  const hdlr = childBox(r, mdia, 'hdlr');
  if (!hdlr || hdlr.end - hdlr.start < 12 || r.fourCC(hdlr.start + 8) !== 'vide') return null;
  const mdhd = childBox(r, mdia, 'mdhd');
  const stbl = boxAtPath(r, mdia, 'minf', 'stbl');
  if (!mdhd || !stbl) return null;
  const v1 = r.u8(mdhd.start) === 1;
  if (mdhd.end - mdhd.start < (v1 ? 32 : 20)) return null;
  const timescale = v1 ? r.u32(mdhd.start + 20) : r.u32(mdhd.start + 12);
  const trackDuration = v1 ? r.u64(mdhd.start + 24) : r.u32(mdhd.start + 16);
  if (!timescale) return null;

  const stsd = childBox(r, stbl, 'stsd');
  if (!stsd) return null;
  const entry = childBoxes(r, stsd.start + 8, stsd.end)[0];
  if (!entry || entry.end - entry.start < 78) return null;
  const codedWidth = r.u16(entry.start + 24);
  const codedHeight = r.u16(entry.start + 26);
  const configs = childBoxes(r, entry.start + 78, entry.end);
  let codec: string;
  let description: Uint8Array | undefined;
  const avcC = configs.find((c) => c.type === 'avcC');
  const hvcC = configs.find((c) => c.type === 'hvcC');
  if ((entry.type === 'avc1' || entry.type === 'avc3') && avcC && avcC.end - avcC.start >= 4) {
    description = r.bytes.slice(avcC.start, avcC.end);
    codec = `${entry.type}.${hex2(description[1])}${hex2(description[2])}${hex2(description[3])}`;
  } else if ((entry.type === 'hvc1' || entry.type === 'hev1') && hvcC) {
    description = r.bytes.slice(hvcC.start, hvcC.end);
    codec = hevcCodec(entry.type, description);
  } else {
    return null;
  }

  // Every count below is checked against its own box before anything is
  // allocated or looped over, and every sample must lie inside the file.
  const stsz = childBox(r, stbl, 'stsz');
  if (!stsz || stsz.end - stsz.start < 12) return null;
  const fixed = r.u32(stsz.start + 4);
  const count = fixed ? r.u32(stsz.start + 8) : tableCount(r, stsz, 12, 4);
  if (!count || count > MAX_SAMPLES) return null;
  if (fixed && (fixed > MAX_SAMPLE_BYTES || fixed * count > fileSize)) return null;
  const sizes = new Uint32Array(count);
  for (let i = 0; i < count; i++) {
    sizes[i] = fixed || r.u32(stsz.start + 12 + i * 4);
    if (sizes[i] > MAX_SAMPLE_BYTES) return null;
  }

  // Chunk offsets and samples per chunk.
  const stco = childBox(r, stbl, 'stco');
  const co64 = childBox(r, stbl, 'co64');
  const table = stco ?? co64;
  const width = stco ? 4 : 8;
  const chunks = table ? tableCount(r, table, 8, width) : null;
  if (!table || chunks === null) return null;
  const chunkAt = (k: number) => (width === 4 ? r.u32(table.start + 8 + k * 4) : r.u64(table.start + 8 + k * 8));
  const stsc = childBox(r, stbl, 'stsc');
  const runCount = stsc ? tableCount(r, stsc, 8, 12) : null;
  if (!stsc || runCount === null) return null;
  const offsets = new Float64Array(count);
  let s = 0;
  // Chunks are visited once each in order, however the runs overlap.
  let nextChunk = 1;
  for (let run = 0; run < runCount && s < count; run++) {
    const first = r.u32(stsc.start + 8 + run * 12);
    const per = r.u32(stsc.start + 12 + run * 12);
    const next = run + 1 < runCount ? r.u32(stsc.start + 8 + (run + 1) * 12) - 1 : chunks;
    const last = Math.min(next, chunks);
    for (let ch = Math.max(nextChunk, first); ch <= last && s < count; ch++) {
      nextChunk = ch + 1;
      let at = chunkAt(ch - 1);
      for (let k = 0; k < per && s < count; k++) {
        if (at + sizes[s] > fileSize) return null;
        offsets[s] = at;
        at += sizes[s];
        s++;
      }
    }
  }
  if (s < count) return null;

  // Decode times first, turned into presentation times in place.
  const stts = childBox(r, stbl, 'stts');
  const timeRuns = stts ? tableCount(r, stts, 8, 8) : null;
  if (!stts || timeRuns === null) return null;
  const cts = new Float64Array(count);
  let t = 0;
  s = 0;
  for (let i = 0; i < timeRuns && s < count; i++) {
    const times = r.u32(stts.start + 8 + i * 8);
    const delta = r.u32(stts.start + 12 + i * 8);
    for (let k = 0; k < times && s < count; k++, s++) {
      cts[s] = t;
      t += delta;
    }
  }
  for (; s < count; s++) cts[s] = t;
  const ctts = childBox(r, stbl, 'ctts');
  const shiftRuns = ctts ? tableCount(r, ctts, 8, 8) : null;
  if (ctts && shiftRuns === null) return null;
  if (ctts && shiftRuns !== null) {
    const signed = r.u8(ctts.start) === 1;
    s = 0;
    for (let i = 0; i < shiftRuns && s < count; i++) {
      const times = r.u32(ctts.start + 8 + i * 8);
      const off = signed ? r.i32(ctts.start + 12 + i * 8) : r.u32(ctts.start + 12 + i * 8);
      for (let k = 0; k < times && s < count; k++, s++) cts[s] += off;
    }
  }
  const stss = childBox(r, stbl, 'stss');
  const keys = stss ? tableCount(r, stss, 8, 4) : null;
  if (stss && keys === null) return null;
  const sync = new Uint8Array(count).fill(stss ? 0 : 1);
  if (stss && keys !== null) {
    for (let i = 0; i < keys; i++) {
      const k = r.u32(stss.start + 8 + i * 4) - 1;
      if (k >= 0 && k < count) sync[k] = 1;
    }
  }
  sync[0] = 1;

  const seconds = trackDuration > 0 ? trackDuration / timescale : movieDuration;
  return { duration: seconds, codec, description, codedWidth, codedHeight, timescale, rotation: 0, offsets, sizes, cts, sync };
}

/** The first video track of an MP4/MOV file, or null when it cannot be decoded here. */
export async function readMp4VideoTrack(handle: MediaFileHandle): Promise<Mp4VideoTrack | null> {
  const size = Number((await handle.stat()).size);
  if (!Number.isFinite(size) || size <= 0) return null;
  for await (const top of fileBoxes(handle, 0, size)) {
    if (top.type !== 'moov') continue;
    if (top.end - top.at > MOOV_LIMIT) return null;
    const moov = bigEndian(await readSlice(handle, top.at, top.end - top.at));
    const boxes = childBoxes(moov, top.start - top.at, moov.length);
    const mvhd = boxes.find((x) => x.type === 'mvhd');
    let movieDuration = 0;
    if (mvhd && mvhd.end - mvhd.start >= 32) {
      const v1 = moov.u8(mvhd.start) === 1;
      const scale = v1 ? moov.u32(mvhd.start + 20) : moov.u32(mvhd.start + 12);
      const d = v1 ? moov.u64(mvhd.start + 24) : moov.u32(mvhd.start + 16);
      movieDuration = scale ? d / scale : 0;
    }
    // Only the sample tables are kept; the index bytes go when this returns.
    for (const trak of boxes.filter((x) => x.type === 'trak')) {
      const track = parseVideoTrack(moov, trak, movieDuration, size);
      if (track) {
        track.rotation = readMp4TrackHeader(moov.bytes)?.rotation ?? 0;
        return track;
      }
    }
    return null;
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
