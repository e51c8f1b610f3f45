// Inflating under a cap: what an archive or stream says about its own size is
// never trusted; the count of bytes actually coming out is.
import pako from 'pako';

/** Most bytes any one archive entry or document stream may inflate to. */
export const INFLATE_CAP = 64 * 1024 * 1024;

/** Input fed to the inflater per step: at most about a thousand times this comes out of it. */
const INPUT_SLICE = 16 * 1024;
const OUTPUT_CHUNK = 64 * 1024;

export interface InflateOutcome {
  /** Bytes that came out before the end, the cap or the caller's stop. */
  bytes: number;
  /** More than the cap would have come out. */
  over: boolean;
  /** The caller's sink asked to stop. */
  stopped: boolean;
  /** The stream ran to its end without an error. */
  complete: boolean;
}

const STOP = Symbol('stop');

type InflateOptions = { zlib?: boolean; sink?: (chunk: Uint8Array) => boolean | void };

/** An inflater fed one input slice per step; `step` says whether there is more to do. */
function inflateSteps(data: Uint8Array, cap: number, options: InflateOptions) {
  const inflater = new pako.Inflate({ raw: !options.zlib, chunkSize: OUTPUT_CHUNK });
  const out: InflateOutcome = { bytes: 0, over: false, stopped: false, complete: false };
  inflater.onData = (chunk) => {
    const room = cap - out.bytes;
    if (chunk.length > room) {
      if (room > 0 && options.sink) options.sink(chunk.subarray(0, room));
      out.bytes = cap;
      out.over = true;
      throw STOP;
    }
    out.bytes += chunk.length;
    if (options.sink && options.sink(chunk) === false) {
      out.stopped = true;
      throw STOP;
    }
  };
  inflater.onEnd = (status) => {
    out.complete = status === 0;
  };
  let at = 0;
  let done = false;
  const step = (): boolean => {
    if (done || at >= data.length || inflater.ended) return false;
    try {
      inflater.push(data.subarray(at, Math.min(at + INPUT_SLICE, data.length)), false);
    } catch {
      // the cap, the sink's stop, or a broken stream: what came out is all there is
      done = true;
      return false;
    }
    at += INPUT_SLICE;
    if (inflater.err) done = true;
    return !done;
  };
  return { out, step };
}

/**
 * Inflates `data` (raw deflate, or a zlib stream with `zlib`) a slice at a
 * time, handing each output chunk to `sink`; it stops as soon as more than
 * `cap` bytes came out or the sink returns false. Only the sink keeps bytes.
 */
export function cappedInflate(data: Uint8Array, cap: number, options: InflateOptions = {}): InflateOutcome {
  const run = inflateSteps(data, cap, options);
  while (run.step());
  return run.out;
}

/** cappedInflate letting the interface draw every few tens of milliseconds. */
export async function cappedInflateYielding(data: Uint8Array, cap: number, options: InflateOptions = {}): Promise<InflateOutcome> {
  const run = inflateSteps(data, cap, options);
  let since = Date.now();
  while (run.step()) {
    if (Date.now() - since > 40) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      since = Date.now();
    }
  }
  return run.out;
}

/** The inflated bytes, or null past the cap. */
export function inflateWhole(data: Uint8Array, cap: number, zlib: boolean): Uint8Array | null {
  const chunks: Uint8Array[] = [];
  const got = cappedInflate(data, cap, { zlib, sink: (c) => void chunks.push(c) });
  if (got.over) return null;
  const whole = new Uint8Array(got.bytes);
  let at = 0;
  for (const c of chunks) {
    whole.set(c, at);
    at += c.length;
  }
  return whole;
}
