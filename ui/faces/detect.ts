// Finding the faces of one photo with the face networks: a descriptor, a
// thumbnail, the size and a quality score per face. Part of the face module,
// which the window loads with the first scan.
import * as faceapi from '@vladmandic/face-api/dist/face-api.esm-nobundle.js';
import { extractContent } from '../extract/preview';
import { faceCacheKey, getCachedFaces, packFaceResult, putCachedFaces, unpackFaceResult, type FaceScanResult } from './cache';
import { dropOverlappingFaces, faceQuality, previewTiles, thumbSquare, tileScale, toPreviewBox, type Box, type Point } from './quality';
import type { FileStamp } from './types';
import { errorText } from '../batch/rename';
import { nextFrame } from './scan';

export const MODEL_FAILURE_PREFIX = '人脸模型加载失败：';
export const DECODE_FAILURE = '图片解码失败';
/** Detection runs on a preview of at most this side. */
export const FACE_PREVIEW_MAX_SIDE = 2048;
export const THUMB_SIDE = 64;
const THUMB_QUALITY = 0.72;

interface ProbeTensor {
  data(): Promise<unknown>;
  dispose(): void;
}

const tf = faceapi.tf as unknown as {
  randomNormal(shape: number[]): ProbeTensor;
  conv2d(x: ProbeTensor, filter: ProbeTensor, strides: number, pad: 'same'): ProbeTensor;
  setBackend(name: string): Promise<boolean>;
  getBackend(): string;
  ready(): Promise<void>;
  setWasmPaths?(prefix: string): void;
};

export type FaceBackend = 'webgl' | 'wasm' | 'cpu';

// Each network step holds the page's thread for hundreds of milliseconds; a
// frame between steps lets clicks and paints through (a hidden page, which
// paints none, waits a short while instead).
const breathe = () => nextFrame(20);

let loading: Promise<void> | null = null;
let ssd = false;
let backendOrder: FaceBackend[] | null = null;

/** True once the networks have loaded with the SSD detector among them. */
export function ssdAvailable(): boolean {
  return ssd;
}

/** The backend the networks run on ("" before loading). */
export function faceBackend(): string {
  try {
    return tf.getBackend() ?? '';
  } catch {
    return '';
  }
}

/** Fixes the backends to try, in order (measurements); takes effect at the next load. */
export function preferFaceBackends(order: FaceBackend[] | null): void {
  backendOrder = order;
}

/** Address of a folder of the page's own assets. */
function assetFolder(name: string): string {
  const base = typeof document !== 'undefined' && document.baseURI ? document.baseURI : location.href;
  const url = new URL(name, base);
  // The network library only keeps http(s) addresses whole; the page's own
  // scheme is reached by path.
  return /^https?:$/.test(url.protocol) ? url.href.replace(/\/$/, '') : url.pathname.replace(/\/$/, '');
}

let wasmPathsSet = false;

async function trySetBackend(name: FaceBackend): Promise<boolean> {
  try {
    // Only allowed before the backend's first start, which a later load reuses.
    if (name === 'wasm' && !wasmPathsSet) {
      tf.setWasmPaths?.(`${assetFolder('tfjs-wasm')}/`);
      wasmPathsSet = true;
    }
    if (!(await tf.setBackend(name))) return false;
    await tf.ready();
    return tf.getBackend() === name;
  } catch {
    return false;
  }
}

/** Milliseconds of one convolution like the networks' own on a backend (after a first run); Infinity when it is unavailable. */
async function probeBackend(name: FaceBackend): Promise<number> {
  if (!(await trySetBackend(name))) return Infinity;
  try {
    const x = tf.randomNormal([1, 96, 96, 32]);
    const f = tf.randomNormal([3, 3, 32, 32]);
    const once = async () => {
      const t0 = performance.now();
      const y = tf.conv2d(x, f, 1, 'same');
      await y.data();
      y.dispose();
      return performance.now() - t0;
    };
    try {
      await once();
      return Math.min(await once(), await once());
    } finally {
      x.dispose();
      f.dispose();
    }
  } catch {
    return Infinity;
  }
}

/** Probe times of the last automatic choice, for the record. */
export const backendProbe: Partial<Record<FaceBackend, number>> = {};

/**
 * WebGL or WebAssembly, whichever runs a probe convolution faster: WebGL on
 * a real GPU is far ahead, but where the web view renders WebGL in software
 * it is several times slower than WebAssembly, and the web view does not
 * say which it is. The plain CPU backend is the last resort.
 */
async function chooseBackend(): Promise<void> {
  if (backendOrder) {
    for (const name of backendOrder) if (await trySetBackend(name)) return;
    await tf.ready();
    return;
  }
  const wasm = (backendProbe.wasm = await probeBackend('wasm'));
  await breathe();
  const webgl = (backendProbe.webgl = await probeBackend('webgl'));
  const order: FaceBackend[] = webgl < wasm ? ['webgl', 'wasm', 'cpu'] : wasm < Infinity ? ['wasm', 'webgl', 'cpu'] : ['cpu'];
  for (const name of order) if (await trySetBackend(name)) return;
  await tf.ready();
}

async function loadNetworks(): Promise<void> {
  await chooseBackend();
  await breathe();
  const url = assetFolder('models');
  let withSsd = false;
  try {
    await faceapi.nets.ssdMobilenetv1.loadFromUri(url);
    withSsd = true;
  } catch {
    // the Tiny Face Detector alone then
  }
  await breathe();
  await faceapi.nets.tinyFaceDetector.loadFromUri(url);
  await breathe();
  await faceapi.nets.faceLandmark68TinyNet.loadFromUri(url);
  await breathe();
  await faceapi.nets.faceRecognitionNet.loadFromUri(url);
  ssd = withSsd;
}


/** Loads the networks once; every caller waits for the same load, and a failed one is tried again. */
export function ensureFaceModels(): Promise<void> {
  if (!loading) {
    loading = loadNetworks().catch((e) => {
      loading = null;
      throw new Error(MODEL_FAILURE_PREFIX + errorText(e));
    });
  }
  return loading;
}

/** Forgets the loaded networks' state so that the next call loads again (measurements). */
export function resetFaceModels(): void {
  loading = null;
  ssd = false;
}

function decodeImage(dataUrl: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => {
      if (img.naturalWidth > 0 && img.naturalHeight > 0) resolve(img);
      else reject(new Error(DECODE_FAILURE));
    };
    img.onerror = () => reject(new Error(DECODE_FAILURE));
    img.src = dataUrl;
  });
}

type Picture = HTMLImageElement | HTMLCanvasElement;

/** A 64 × 64 JPEG of the face with some margin; "" when it cannot be drawn. */
export function faceThumbnail(picture: CanvasImageSource, box: Box): string {
  try {
    const canvas = document.createElement('canvas');
    canvas.width = THUMB_SIDE;
    canvas.height = THUMB_SIDE;
    const g = canvas.getContext('2d');
    if (!g) return '';
    const { sx, sy, side } = thumbSquare(box);
    g.drawImage(picture, sx, sy, side, side, 0, 0, THUMB_SIDE, THUMB_SIDE);
    return canvas.toDataURL('image/jpeg', THUMB_QUALITY);
  } catch {
    return '';
  }
}

interface Collected {
  box: Box;
  descriptor: number[];
  thumb: string;
  quality: number;
}

interface Detection {
  detection: { box: Box; score?: number };
  landmarks?: { positions: Point[] };
  descriptor: Float32Array;
}

const ssdOptions = () => new faceapi.SsdMobilenetv1Options({ minConfidence: 0.35 });
const tinyOptions = () => new faceapi.TinyFaceDetectorOptions({ inputSize: 512, scoreThreshold: 0.4 });

async function runDetector(picture: Picture, options: faceapi.SsdMobilenetv1Options | faceapi.TinyFaceDetectorOptions): Promise<Detection[]> {
  await breathe();
  return (await faceapi.detectAllFaces(picture, options).withFaceLandmarks(true).withFaceDescriptors()) as unknown as Detection[];
}

function collect(into: Collected[], found: readonly Detection[], picture: Picture, s: number, left: number, top: number): void {
  for (const d of found) {
    const raw = d.detection.box;
    const box = toPreviewBox({ x: raw.x, y: raw.y, width: raw.width, height: raw.height }, s, left, top);
    into.push({
      box,
      descriptor: Array.from(d.descriptor),
      thumb: faceThumbnail(picture, raw),
      quality: faceQuality(box, d.detection.score ?? 0, d.landmarks?.positions),
    });
  }
}

/** Every face of one preview image; null when there is none. */
export async function detectFacesInImage(dataUrl: string): Promise<FaceScanResult | null> {
  await ensureFaceModels();
  const img = await decodeImage(dataUrl);
  const W = img.naturalWidth;
  const H = img.naturalHeight;
  const collected: Collected[] = [];
  if (ssd) {
    collect(collected, await runDetector(img, ssdOptions()), img, 1, 0, 0);
    // Small faces in a large photo shrink below what the detector sees at
    // its input size; overlapping quarters bring them back.
    for (const tile of previewTiles(W, H)) {
      const { s, width, height } = tileScale(tile);
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const g = canvas.getContext('2d');
      if (!g) continue;
      try {
        g.drawImage(img, tile.left, tile.top, tile.width, tile.height, 0, 0, width, height);
        collect(collected, await runDetector(canvas, ssdOptions()), canvas, s, tile.left, tile.top);
      } finally {
        canvas.width = 0;
        canvas.height = 0;
      }
    }
  }
  if (!collected.length) collect(collected, await runDetector(img, tinyOptions()), img, 1, 0, 0);
  if (!collected.length) return null;
  const kept = dropOverlappingFaces(collected);
  return {
    faces: kept.map((f) => ({ descriptor: f.descriptor, thumb: f.thumb, area: f.box.width * f.box.height, quality: f.quality })),
    faceCount: kept.length,
  };
}

/**
 * The faces of a file: from the face-result cache when this version of the
 * file was scanned before, else from its preview (and then cached).
 */
export async function detectAllFaces(path: string, stamp?: FileStamp): Promise<FaceScanResult | null> {
  const key = stamp ? faceCacheKey(path, stamp.size, stamp.mtimeMs) : null;
  if (key) {
    const hit = await getCachedFaces(key);
    if (hit) return { ...unpackFaceResult(hit), cached: true };
  }
  let dataUrl: string | undefined;
  try {
    dataUrl = (await extractContent(path, FACE_PREVIEW_MAX_SIDE)).dataUrl;
  } catch {
    // unreadable: no image to look at
  }
  if (!dataUrl) return null;
  const result = await detectFacesInImage(dataUrl);
  if (key && result) void putCachedFaces(key, packFaceResult(result));
  return result;
}
