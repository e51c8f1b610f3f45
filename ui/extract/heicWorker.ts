// Worker: heic2any expects a window (it parks its own decoder worker there)
// and a document whose canvas encodes the decoded pixels; a worker has
// neither, so both are stood in for with the worker scope and OffscreenCanvas.
const scope = globalThis as any;

class CanvasStandIn {
  width = 0;
  height = 0;
  private canvas: OffscreenCanvas | null = null;

  getContext(kind: string) {
    this.canvas = new OffscreenCanvas(this.width, this.height);
    return this.canvas.getContext(kind as '2d');
  }

  toBlob(done: (blob: Blob | null) => void, type?: string, quality?: number): void {
    if (!this.canvas) return done(null);
    this.canvas.convertToBlob({ type, quality }).then(done, () => done(null));
  }
}

scope.window = scope;
scope.document = { createElement: (tag: string) => (tag === 'canvas' ? new CanvasStandIn() : null) };

type Convert = (options: { blob: Blob; toType: string; quality: number }) => Promise<Blob | Blob[]>;
let converter: Promise<Convert> | null = null;

function load(): Promise<Convert> {
  converter ??= import('heic2any').then((m) => (m.default ?? m) as unknown as Convert);
  return converter;
}

function errorText(e: unknown): string {
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

scope.onmessage = async (e: MessageEvent<{ id: number; bytes: ArrayBuffer; quality: number }>) => {
  const { id, bytes, quality } = e.data;
  try {
    const convert = await load();
    const out = await convert({ blob: new Blob([bytes]), toType: 'image/jpeg', quality });
    const first = Array.isArray(out) ? out[0] : out;
    if (!first) throw new Error('HEIC file holds no image');
    const jpeg = await first.arrayBuffer();
    scope.postMessage({ id, jpeg }, [jpeg]);
  } catch (err) {
    scope.postMessage({ id, error: errorText(err) });
  }
};
