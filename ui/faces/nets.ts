// The face networks themselves: the compute backend, the weights and the
// faces of one decoded picture. Runs wherever it is loaded: in the face
// worker, or on the page when no worker can be had. What differs between the
// two (canvases, thumbnails, pauses) comes in as a `Surface`.
import * as faceapi from '@vladmandic/face-api/dist/face-api.esm-nobundle.js';
import type { FaceScanResult } from './cache';
import { dropOverlappingFaces, faceQuality, previewTiles, tileScale, toPreviewBox, type Box, type CanvasLike, type Point } from './quality';

export type FaceBackend = 'webgl' | 'wasm' | 'cpu';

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

/** What the networks are given as a picture: an image or a canvas of either kind. */
export type Picture = CanvasImageSource;

/** The place the networks run in. */
export interface Surface {
  canvas(width: number, height: number): CanvasLike;
  /** A JPEG data URL of the face with some margin; "" when it cannot be drawn. */
  thumbnail(picture: Picture, box: Box): Promise<string>;
  /** Lets the place's other work through between network steps. */
  breathe(): Promise<void>;
}

/** Where the weights and the WebAssembly kernels are served. */
export interface NetsSource {
  models: string;
  wasm: string;
}

export interface LoadedNets {
  backend: string;
  ssd: boolean;
  probe: Partial<Record<FaceBackend, number>>;
}

/** The backend the networks run on ("" before loading). */
export function currentBackend(): string {
  try {
    return tf.getBackend() ?? '';
  } catch {
    return '';
  }
}

let wasmPathsSet = false;

async function trySetBackend(name: FaceBackend, source: NetsSource): Promise<boolean> {
  try {
    // Only allowed before the backend's first start, which a later load reuses.
    if (name === 'wasm' && !wasmPathsSet) {
      tf.setWasmPaths?.(source.wasm);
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
async function probeBackend(name: FaceBackend, source: NetsSource): Promise<number> {
  if (!(await trySetBackend(name, source))) return Infinity;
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

/**
 * WebGL or WebAssembly, whichever runs a probe convolution faster: WebGL on
 * a real GPU is far ahead, but where the web view renders WebGL in software
 * it is several times slower than WebAssembly, and the web view does not
 * say which it is. The plain CPU backend is the last resort.
 */
async function chooseBackend(source: NetsSource, order: FaceBackend[] | null, breathe: () => Promise<void>, probe: LoadedNets['probe']): Promise<void> {
  if (order) {
    for (const name of order) if (await trySetBackend(name, source)) return;
    await tf.ready();
    return;
  }
  const wasm = (probe.wasm = await probeBackend('wasm', source));
  await breathe();
  const webgl = (probe.webgl = await probeBackend('webgl', source));
  const tryOrder: FaceBackend[] = webgl < wasm ? ['webgl', 'wasm', 'cpu'] : wasm < Infinity ? ['wasm', 'webgl', 'cpu'] : ['cpu'];
  for (const name of tryOrder) if (await trySetBackend(name, source)) return;
  await tf.ready();
}

/** Picks the backend (`order` fixes the ones to try) and loads the four networks; the SSD detector may be missing. */
export async function loadNets(source: NetsSource, order: FaceBackend[] | null, breathe: () => Promise<void>): Promise<LoadedNets> {
  const probe: LoadedNets['probe'] = {};
  await chooseBackend(source, order, breathe, probe);
  await breathe();
  const url = source.models;
  let ssd = false;
  try {
    await faceapi.nets.ssdMobilenetv1.loadFromUri(url);
    ssd = true;
  } catch {
    // the Tiny Face Detector alone then
  }
  await breathe();
  await faceapi.nets.tinyFaceDetector.loadFromUri(url);
  await breathe();
  await faceapi.nets.faceLandmark68TinyNet.loadFromUri(url);
  await breathe();
  await faceapi.nets.faceRecognitionNet.loadFromUri(url);
  return { backend: currentBackend(), ssd, probe };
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

async function runDetector(picture: Picture, options: faceapi.SsdMobilenetv1Options | faceapi.TinyFaceDetectorOptions, surface: Surface): Promise<Detection[]> {
  await surface.breathe();
  const input = picture as unknown as faceapi.TNetInput;
  return (await faceapi.detectAllFaces(input, options).withFaceLandmarks(true).withFaceDescriptors()) as unknown as Detection[];
}

async function collect(into: Collected[], found: readonly Detection[], picture: Picture, s: number, left: number, top: number, surface: Surface): Promise<void> {
  for (const d of found) {
    const raw = d.detection.box;
    const box = toPreviewBox({ x: raw.x, y: raw.y, width: raw.width, height: raw.height }, s, left, top);
    into.push({
      box,
      descriptor: Array.from(d.descriptor),
      thumb: await surface.thumbnail(picture, raw),
      quality: faceQuality(box, d.detection.score ?? 0, d.landmarks?.positions),
    });
  }
}

/**
 * Every face of a decoded W × H picture; null when there is none. `whole`
 * is what the detector reads for the full picture (the picture itself on
 * the page, a canvas of it in the worker).
 */
export async function facesOfPicture(
  picture: Picture,
  whole: Picture,
  W: number,
  H: number,
  ssd: boolean,
  surface: Surface,
): Promise<FaceScanResult | null> {
  const collected: Collected[] = [];
  if (ssd) {
    await collect(collected, await runDetector(whole, ssdOptions(), surface), picture, 1, 0, 0, surface);
    // Small faces in a large photo shrink below what the detector sees at
    // its input size; overlapping quarters bring them back.
    for (const tile of previewTiles(W, H)) {
      const { s, width, height } = tileScale(tile);
      const canvas = surface.canvas(width, height);
      const g = canvas.getContext('2d');
      if (!g) continue;
      try {
        g.drawImage(picture, tile.left, tile.top, tile.width, tile.height, 0, 0, width, height);
        const tilePicture = canvas as unknown as Picture;
        await collect(collected, await runDetector(tilePicture, ssdOptions(), surface), tilePicture, s, tile.left, tile.top, surface);
      } finally {
        canvas.width = 0;
        canvas.height = 0;
      }
    }
  }
  if (!collected.length) await collect(collected, await runDetector(whole, tinyOptions(), surface), picture, 1, 0, 0, surface);
  if (!collected.length) return null;
  const kept = dropOverlappingFaces(collected);
  return {
    faces: kept.map((f) => ({ descriptor: f.descriptor, thumb: f.thumb, area: f.box.width * f.box.height, quality: f.quality })),
    faceCount: kept.length,
  };
}

/** Makes the network library treat a worker's offscreen canvases as its canvases (it knows pages and Node only). */
export function useOffscreenCanvases(): void {
  class NoElement {}
  const fail = () => {
    throw new Error('no page elements in a worker');
  };
  faceapi.env.setEnv({
    Canvas: OffscreenCanvas,
    CanvasRenderingContext2D: OffscreenCanvasRenderingContext2D,
    Image: NoElement,
    ImageData,
    Video: NoElement,
    createCanvasElement: () => new OffscreenCanvas(1, 1),
    createImageElement: fail,
    createVideoElement: fail,
    fetch: globalThis.fetch.bind(globalThis),
    readFile: fail,
  } as unknown as Parameters<typeof faceapi.env.setEnv>[0]);
  // The WebGL backend takes this engine for Safari and then wants a page
  // canvas, which a worker lacks; an offscreen one is the only way to WebGL.
  (faceapi.tf as unknown as { env(): { set(flag: string, value: boolean): void } }).env().set('IS_SAFARI', false);
}
