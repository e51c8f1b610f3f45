// HEIC/HEIF to JPEG through heic2any, run in a worker of its own so the large
// decoder is parsed and run off the interface thread.

interface Pending {
  resolve(bytes: Uint8Array): void;
  reject(error: unknown): void;
}

export interface HeicReply {
  id: number;
  jpeg?: ArrayBuffer;
  error?: string;
}

let worker: Worker | null = null;
let nextId = 1;
const pending = new Map<number, Pending>();

function failAll(error: unknown): void {
  for (const p of pending.values()) p.reject(error);
  pending.clear();
}

function getWorker(): Worker {
  if (worker) return worker;
  const w = new Worker(new URL('./heicWorker.ts', import.meta.url), { type: 'module' });
  w.onmessage = (e: MessageEvent<HeicReply>) => {
    const p = pending.get(e.data.id);
    if (!p) return;
    pending.delete(e.data.id);
    if (e.data.jpeg) p.resolve(new Uint8Array(e.data.jpeg));
    else p.reject(new Error(e.data.error || 'HEIC conversion failed'));
  };
  w.onerror = (e) => {
    // A broken worker is replaced on the next request.
    e.preventDefault?.();
    worker = null;
    w.terminate();
    failAll(new Error(e.message || 'HEIC worker error'));
  };
  worker = w;
  return w;
}

/** Converts HEIC/HEIF bytes to JPEG bytes (the first image) at the given quality. */
export function heicToJpeg(bytes: Uint8Array, quality: number): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    // The worker gets its own copy; the caller keeps its bytes.
    const copy = bytes.slice().buffer;
    try {
      getWorker().postMessage({ id, bytes: copy, quality }, [copy]);
    } catch (e) {
      pending.delete(id);
      reject(e);
    }
  });
}
