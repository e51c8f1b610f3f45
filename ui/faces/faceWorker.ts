// Worker: the face networks off the page's thread. The page sends the
// preview of a photo as its data URL, or a large JPEG's scaled pixels still
// to be encoded; encoding, decoding, detection, descriptors and thumbnails
// all happen here, so the window keeps painting during a scan.
import { facesOfPicture, loadNets, useOffscreenCanvases, type LoadedNets, type Surface } from './nets';
import { drawThumbnail, THUMB_QUALITY } from './quality';
import type { FaceWorkerReply, FaceWorkerRequest } from './faceWorkerProtocol';
import { DECODE_FAILURE } from './faceWorkerProtocol';
import { errorText } from '../common/errors';
import { admitPicture, isImageTooLarge } from '../common/pictureClaim';

const scope = globalThis as unknown as {
  onmessage: ((e: MessageEvent<FaceWorkerRequest>) => void) | null;
  postMessage(message: FaceWorkerReply): void;
};

useOffscreenCanvases();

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

async function decode(blob: Blob): Promise<ImageBitmap> {
  // Judged by the size its bytes claim before anything allocates its pixels;
  // bytes that are no picture fail as any undecodable preview does.
  try {
    admitPicture(new Uint8Array(await blob.arrayBuffer()));
  } catch (e) {
    throw isImageTooLarge(e) ? e : new Error(DECODE_FAILURE);
  }
  try {
    const bitmap = await createImageBitmap(blob, { imageOrientation: 'from-image' });
    if (bitmap.width > 0 && bitmap.height > 0) return bitmap;
    bitmap.close();
  } catch {
    // reported below
  }
  throw new Error(DECODE_FAILURE);
}

/** The JPEG the page would have made of the shell's pixels, made here instead. */
async function encodePreview(data: ArrayBuffer, width: number, height: number, quality: number): Promise<Blob> {
  const canvas = new OffscreenCanvas(width, height);
  try {
    const g = canvas.getContext('2d', { willReadFrequently: true });
    if (!g) throw new Error(DECODE_FAILURE);
    g.putImageData(new ImageData(new Uint8ClampedArray(data), width, height), 0, 0);
    return await canvas.convertToBlob({ type: 'image/jpeg', quality });
  } finally {
    canvas.width = 0;
    canvas.height = 0;
  }
}

async function detect(blob: Blob) {
  if (!loaded) throw new Error('face networks not loaded');
  const bitmap = await decode(blob);
  const W = bitmap.width;
  const H = bitmap.height;
  const whole = new OffscreenCanvas(W, H);
  try {
    const g = whole.getContext('2d', { willReadFrequently: true });
    if (!g) throw new Error(DECODE_FAILURE);
    g.drawImage(bitmap, 0, 0);
    // Thumbnails come from the same upright pixels the detector reads.
    return await facesOfPicture(whole, whole, W, H, loaded.ssd, surface);
  } finally {
    whole.width = 0;
    whole.height = 0;
    bitmap.close();
  }
}

async function answer(req: FaceWorkerRequest): Promise<FaceWorkerReply> {
  switch (req.kind) {
    case 'load':
      loaded = await loadNets(req.source, req.order, () => Promise.resolve());
      return { id: req.id, loaded };
    case 'detect': {
      let blob: Blob;
      try {
        blob = await (await fetch(req.dataUrl)).blob();
      } catch {
        throw new Error(DECODE_FAILURE);
      }
      return { id: req.id, result: await detect(blob) };
    }
    case 'detectPixels':
      return { id: req.id, result: await detect(await encodePreview(req.data, req.width, req.height, req.quality)) };
  }
}

// One request at a time, in the order sent: the networks are not re-entrant.
let queue: Promise<unknown> = Promise.resolve();

scope.onmessage = (e) => {
  const req = e.data;
  queue = queue.then(async () => {
    try {
      scope.postMessage(await answer(req));
    } catch (err) {
      scope.postMessage({ id: req.id, error: errorText(err) });
    }
  });
};
