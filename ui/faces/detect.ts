// Finding the faces of one photo with the face networks: a descriptor, a
// thumbnail, the size and a quality score per face. Part of the face module,
// which the window loads with the first scan. The networks run in a worker
// of their own; only where none can be had (or the page is hidden) do they
// run here, on the page's thread, with a frame between their steps.
import { shellPixels } from '../extract/preview';
import { decodePictureRgba, type RgbaImage } from '../shell/image';
import { faceCacheKey, getCachedFaces, packFaceResult, putCachedFaces, unpackFaceResult, type FaceScanResult } from './cache';
import { drawThumbnail, THUMB_QUALITY, type Box } from './quality';
import type { FileStamp } from './types';
import { errorText } from '../common/errors';
import { dataUrlBytes } from '../common/pictureClaim';
import { nextFrame } from '../common/frames';
import { releaseFreedMemory } from '../shell/memory';
import type { FaceBackend, LoadedNets, NetsSource, Surface } from './nets';
import { DECODE_FAILURE, type FaceWorkerAsk, type FaceWorkerReply, type FaceWorkerRequest } from './faceWorkerProtocol';

export { DECODE_FAILURE };
export { THUMB_SIDE } from './quality';
export type { FaceBackend };

export const MODEL_FAILURE_PREFIX = '人脸模型加载失败：';
/** Detection runs on a preview of at most this side. */
export const FACE_PREVIEW_MAX_SIDE = 2048;

/** Where the networks run. */
export type FaceThread = 'worker' | 'page';

// On the page each network step holds the thread for hundreds of
// milliseconds; a frame between steps lets clicks and paints through (a
// hidden page, which paints none, waits a short while instead).
const breathe = () => nextFrame(20);

/** The worker stopped (failed to start, crashed or was ended): not a fault of the photo. */
class WorkerGone extends Error {}

class FaceWorker {
  private readonly worker: Worker;
  private readonly pending = new Map<number, { resolve(r: FaceWorkerReply): void; reject(e: unknown): void }>();
  private nextId = 1;
  private gone: WorkerGone | null = null;

  constructor() {
    this.worker = new Worker(new URL('./faceWorker.ts', import.meta.url), { type: 'module' });
    this.worker.onmessage = (e: MessageEvent<FaceWorkerReply>) => {
      const p = this.pending.get(e.data.id);
      if (!p) return;
      this.pending.delete(e.data.id);
      p.resolve(e.data);
    };
    this.worker.onerror = (e) => {
      e.preventDefault?.();
      this.end(e.message || 'face worker failed');
    };
    this.worker.onmessageerror = () => this.end('face worker sent an unreadable answer');
  }

  /** Sends a request; rejects with its error text, or with WorkerGone when the worker cannot answer. */
  async call(req: FaceWorkerAsk, transfer: Transferable[] = []): Promise<FaceWorkerReply> {
    if (this.gone) throw this.gone;
    const id = this.nextId++;
    const reply = await new Promise<FaceWorkerReply>((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.worker.postMessage({ ...req, id } as FaceWorkerRequest, transfer);
      } catch (e) {
        this.pending.delete(id);
        reject(new WorkerGone(errorText(e)));
      }
    });
    if (reply.error !== undefined) throw new Error(reply.error);
    return reply;
  }

  end(why = 'face worker ended'): void {
    if (!this.gone) this.gone = new WorkerGone(why);
    this.worker.terminate();
    for (const p of this.pending.values()) p.reject(this.gone);
    this.pending.clear();
  }
}

interface Loaded {
  thread: FaceThread;
  nets: LoadedNets;
  worker?: FaceWorker;
}

let loading: Promise<Loaded> | null = null;
let loaded: Loaded | null = null;
let backendOrder: FaceBackend[] | null = null;
let threadWanted: FaceThread | null = null;

/** Probe times of the last automatic choice, for the record. */
export const backendProbe: Partial<Record<FaceBackend, number>> = {};

/** True once the networks have loaded with the SSD detector among them. */
export function ssdAvailable(): boolean {
  return !!loaded?.nets.ssd;
}

/** The backend the networks run on ("" before loading). */
export function faceBackend(): string {
  return loaded?.nets.backend ?? '';
}

/** Where the loaded networks run ("" before loading). */
export function faceThread(): FaceThread | '' {
  return loaded?.thread ?? '';
}

/** Fixes the backends to try, in order (measurements); takes effect at the next load. */
export function preferFaceBackends(order: FaceBackend[] | null): void {
  backendOrder = order;
}

/** Fixes where the networks run (measurements, tests); null for the usual choice. Takes effect at the next load. */
export function preferFaceThread(thread: FaceThread | null): void {
  threadWanted = thread;
}

/** Address of a folder of the page's own assets. */
function assetFolder(name: string): string {
  const base = typeof document !== 'undefined' && document.baseURI ? document.baseURI : location.href;
  const url = new URL(name, base);
  // The network library only keeps http(s) addresses whole; the page's own
  // scheme is reached by path (from the worker too: it shares the origin).
  return /^https?:$/.test(url.protocol) ? url.href.replace(/\/$/, '') : url.pathname.replace(/\/$/, '');
}

const netsSource = (): NetsSource => ({ models: assetFolder('models'), wasm: `${assetFolder('tfjs-wasm')}/` });

const pageNets = () => import('./nets');

function workerWanted(): boolean {
  if (threadWanted) return threadWanted === 'worker';
  if (typeof Worker === 'undefined' || typeof OffscreenCanvas === 'undefined') return false;
  return typeof document === 'undefined' || document.visibilityState !== 'hidden';
}

async function loadOnPage(): Promise<Loaded> {
  const nets = await (await pageNets()).loadNets(netsSource(), backendOrder, breathe);
  return { thread: 'page', nets };
}

async function loadNetworks(): Promise<Loaded> {
  if (workerWanted()) {
    let worker: FaceWorker | null = null;
    try {
      worker = new FaceWorker();
      const reply = await worker.call({ kind: 'load', source: netsSource(), order: backendOrder });
      if (!reply.loaded) throw new Error('face worker loaded nothing');
      return { thread: 'worker', nets: reply.loaded, worker };
    } catch (e) {
      worker?.end();
      // Asked for the worker alone (measurements): its failure is the answer.
      if (threadWanted === 'worker') throw e;
    }
  }
  return loadOnPage();
}

function startLoad(load: () => Promise<Loaded>): Promise<Loaded> {
  const p = load().then(
    (l) => {
      if (loading === p) {
        loaded = l;
        Object.assign(backendProbe, l.nets.probe);
      } else l.worker?.end();
      return l;
    },
    (e) => {
      if (loading === p) loading = null;
      throw new Error(MODEL_FAILURE_PREFIX + errorText(e));
    },
  );
  loading = p;
  return p;
}

/** Loads the networks once; every caller waits for the same load, and a failed one is tried again. */
export async function ensureFaceModels(): Promise<void> {
  busy++;
  try {
    await ready();
  } finally {
    idle();
  }
}

/**
 * The worker's networks hold a few hundred megabytes once they have seen
 * large photos, which a WebAssembly heap never gives back: after this long
 * without a detection the worker is ended, and the next scan loads them again.
 * The pictures' pixels the scan went through were freed into the process's
 * allocator, which keeps them until asked: it is asked then, wherever the
 * networks ran. Networks on the page's thread stay (ending them would free
 * nothing).
 */
export const FACE_IDLE_RELEASE_MS = 4000;
let busy = 0;
let idleTimer: ReturnType<typeof setTimeout> | null = null;

function idle(): void {
  busy--;
  if (busy > 0) return;
  if (idleTimer) clearTimeout(idleTimer);
  idleTimer = setTimeout(() => {
    idleTimer = null;
    if (busy !== 0) return;
    if (loaded?.worker) resetFaceModels();
    releaseFreedMemory();
  }, FACE_IDLE_RELEASE_MS);
}

const ready = (): Promise<Loaded> => loading ?? startLoad(loadNetworks);

/** Forgets the loaded networks so that the next call loads again (measurements). */
export function resetFaceModels(): void {
  loaded?.worker?.end();
  loading = null;
  loaded = null;
}

/** A 64 × 64 JPEG of the face with some margin; "" when it cannot be drawn. */
export function faceThumbnail(picture: CanvasImageSource, box: Box): string {
  try {
    const canvas = document.createElement('canvas');
    if (!drawThumbnail(canvas, picture, box)) return '';
    return canvas.toDataURL('image/jpeg', THUMB_QUALITY);
  } catch {
    return '';
  }
}

const pageSurface: Surface = {
  canvas(width, height) {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    return canvas;
  },
  thumbnail: async (picture, box) => faceThumbnail(picture, box),
  breathe,
};

/** The shell's pixels on a canvas of the page, for the networks on the page's thread. */
function pixelCanvas(pixels: RgbaImage): HTMLCanvasElement {
  const canvas = document.createElement('canvas');
  canvas.width = pixels.width;
  canvas.height = pixels.height;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  if (!g) throw new Error(DECODE_FAILURE);
  g.putImageData(new ImageData(pixels.data, pixels.width, pixels.height), 0, 0);
  return canvas;
}

async function detectOnPage(pixels: RgbaImage, ssd: boolean): Promise<FaceScanResult | null> {
  const nets = await pageNets();
  const canvas = pixelCanvas(pixels);
  try {
    return await nets.facesOfPicture(canvas, canvas, canvas.width, canvas.height, ssd, pageSurface);
  } finally {
    canvas.width = 0;
    canvas.height = 0;
  }
}

/** The networks on the page from now on, after their worker died. */
function moveToPage(): Promise<Loaded> {
  resetFaceModels();
  return startLoad(loadOnPage);
}

/** A request to the worker; WorkerGone when it died (the networks have then moved to the page). */
async function inWorker(worker: FaceWorker, ask: FaceWorkerAsk, transfer?: Transferable[]): Promise<FaceScanResult | null> {
  try {
    return (await worker.call(ask, transfer)).result ?? null;
  } catch (e) {
    if (e instanceof WorkerGone && worker === loaded?.worker) await moveToPage();
    throw e;
  }
}

/**
 * Every face of a picture the page holds as a data URL (not a file of the
 * batch): its bytes are decoded by the shell like any user's picture, never
 * here. Rejects with the shell's refusal; null when there is no face.
 */
export async function detectFacesInImage(dataUrl: string): Promise<FaceScanResult | null> {
  busy++;
  try {
    const bytes = dataUrlBytes(dataUrl);
    if (!bytes) throw new Error(DECODE_FAILURE);
    let pixels: RgbaImage;
    try {
      pixels = await decodePictureRgba(bytes, FACE_PREVIEW_MAX_SIDE);
    } catch (e) {
      throw new Error(typeof e === 'string' ? e : DECODE_FAILURE);
    }
    return await detectPixels(pixels);
  } finally {
    idle();
  }
}

/** The faces of the shell's pixels, in the worker when there is one, else on the page. */
async function detectPixels(pixels: RgbaImage): Promise<FaceScanResult | null> {
  const now = await ready();
  if (now.worker) {
    // Sent as a copy: the pixels stay here should the worker die under them.
    const data = pixels.data.slice().buffer;
    try {
      return await inWorker(now.worker, { kind: 'detectPixels', data, width: pixels.width, height: pixels.height }, [data]);
    } catch (e) {
      if (!(e instanceof WorkerGone)) throw e;
      // The worker died under this photo: it and the rest go on here.
    }
  }
  return detectOnPage(pixels, (await ready()).nets.ssd);
}

/**
 * The faces of a file: only ever the shell's pixels of it at the face-scan
 * size. A file the shell refuses (too large, no picture, a decoder that gave
 * up) has no face to look at: the scan goes on to the next.
 */
async function detectInFile(path: string): Promise<FaceScanResult | null> {
  let pixels: RgbaImage | null;
  try {
    pixels = await shellPixels(path, FACE_PREVIEW_MAX_SIDE);
  } catch {
    return null; // unreadable: no image to look at
  }
  return pixels ? detectPixels(pixels) : null;
}

/**
 * The faces of a file: from the face-result cache when this version of the
 * file was scanned before, else from its preview (and then cached).
 */
export async function detectAllFaces(path: string, stamp?: FileStamp): Promise<FaceScanResult | null> {
  busy++;
  try {
    return await detectOrCached(path, stamp);
  } finally {
    idle();
  }
}

async function detectOrCached(path: string, stamp?: FileStamp): Promise<FaceScanResult | null> {
  const key = stamp ? faceCacheKey(path, stamp.size, stamp.mtimeMs) : null;
  if (key) {
    const hit = await getCachedFaces(key);
    if (hit) return { ...unpackFaceResult(hit), cached: true };
  }
  const result = await detectInFile(path);
  if (key && result) void putCachedFaces(key, packFaceResult(result));
  return result;
}
