// Worker: the face networks off the page's thread. The page sends the
// preview of a photo as its data URL; decoding, detection, descriptors and
// thumbnails all happen here, so the window keeps painting during a scan.
import { facesOfPicture, loadNets, useOffscreenCanvases, type LoadedNets, type Surface } from './nets';
import { drawThumbnail, THUMB_QUALITY } from './quality';
import type { FaceWorkerReply, FaceWorkerRequest } from './faceWorkerProtocol';
import { DECODE_FAILURE } from './faceWorkerProtocol';

const scope = globalThis as unknown as {
  onmessage: ((e: MessageEvent<FaceWorkerRequest>) => void) | null;
  postMessage(message: FaceWorkerReply): void;
};

useOffscreenCanvases();

function errorText(e: unknown): string {
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

// Workers only (not in the page's type library).
declare const FileReaderSync: { new (): { readAsDataURL(blob: Blob): string } };
const reader = new FileReaderSync();

const surface: Surface = {
  canvas: (width, height) => new OffscreenCanvas(width, height),
  async thumbnail(picture, box) {
    try {
      const canvas = new OffscreenCanvas(1, 1);
      if (!drawThumbnail(canvas, picture, box)) return '';
      return reader.readAsDataURL(await canvas.convertToBlob({ type: 'image/jpeg', quality: THUMB_QUALITY }));
    } catch {
      return '';
    }
  },
  // Nothing else runs here.
  breathe: () => Promise.resolve(),
};

let loaded: LoadedNets | null = null;

async function decode(dataUrl: string): Promise<ImageBitmap> {
  try {
    const blob = await (await fetch(dataUrl)).blob();
    const bitmap = await createImageBitmap(blob, { imageOrientation: 'from-image' });
    if (bitmap.width > 0 && bitmap.height > 0) return bitmap;
    bitmap.close();
  } catch {
    // reported below
  }
  throw new Error(DECODE_FAILURE);
}

async function detect(dataUrl: string) {
  if (!loaded) throw new Error('face networks not loaded');
  const bitmap = await decode(dataUrl);
  const W = bitmap.width;
  const H = bitmap.height;
  const whole = new OffscreenCanvas(W, H);
  try {
    const g = whole.getContext('2d', { willReadFrequently: true });
    if (!g) throw new Error(DECODE_FAILURE);
    g.drawImage(bitmap, 0, 0);
    return await facesOfPicture(whole, whole, W, H, loaded.ssd, surface);
  } finally {
    whole.width = 0;
    whole.height = 0;
    bitmap.close();
  }
}

// One request at a time, in the order sent: the networks are not re-entrant.
let queue: Promise<unknown> = Promise.resolve();

scope.onmessage = (e) => {
  const req = e.data;
  queue = queue.then(async () => {
    try {
      if (req.kind === 'load') {
        loaded = await loadNets(req.source, req.order, () => Promise.resolve());
        scope.postMessage({ id: req.id, loaded });
      } else {
        scope.postMessage({ id: req.id, result: await detect(req.dataUrl) });
      }
    } catch (err) {
      scope.postMessage({ id: req.id, error: errorText(err) });
    }
  });
};
