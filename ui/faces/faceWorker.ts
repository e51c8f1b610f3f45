// Worker: the face networks off the page's thread. The page sends the shell's
// RGBA pixels of a photo (nothing here decodes a user's bytes); detection,
// descriptors and thumbnails all happen here, so the window keeps painting
// during a scan.
import { facesOfPicture, loadNets, useOffscreenCanvases, type LoadedNets, type Surface } from './nets';
import { drawThumbnail, THUMB_QUALITY } from './quality';
import type { FaceWorkerReply, FaceWorkerRequest } from './faceWorkerProtocol';
import { DECODE_FAILURE } from './faceWorkerProtocol';
import { errorText } from '../common/errors';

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

async function detect(data: ArrayBuffer, width: number, height: number) {
  if (!loaded) throw new Error('face networks not loaded');
  if (!(width > 0 && height > 0) || data.byteLength !== width * height * 4) throw new Error(DECODE_FAILURE);
  const whole = new OffscreenCanvas(width, height);
  try {
    const g = whole.getContext('2d', { willReadFrequently: true });
    if (!g) throw new Error(DECODE_FAILURE);
    g.putImageData(new ImageData(new Uint8ClampedArray(data), width, height), 0, 0);
    // Thumbnails come from the same upright pixels the detector reads.
    return await facesOfPicture(whole, whole, width, height, loaded.ssd, surface);
  } finally {
    whole.width = 0;
    whole.height = 0;
  }
}

async function answer(req: FaceWorkerRequest): Promise<FaceWorkerReply> {
  switch (req.kind) {
    case 'load':
      loaded = await loadNets(req.source, req.order, () => Promise.resolve());
      return { id: req.id, loaded };
    case 'detectPixels':
      return { id: req.id, result: await detect(req.data, req.width, req.height) };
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
