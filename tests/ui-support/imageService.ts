// A stand-in for the shell's image service on the page's binary path
// (/__sorvio/image/…): it answers each request as the test says, by its
// contract only (sizes in headers, RGBA of exactly that size, a JPEG's first
// bytes, refusals as status and text), and records what was asked.

export interface ImageRequest {
  method: string;
  /** rgba, jpeg, size or video_frame. */
  route: string;
  /** The query, as strings ("path", "max", "offset", "length", "quality", "fraction"). */
  query: Record<string, string>;
  /** A POSTed body's bytes. */
  body: Uint8Array | null;
}

/** A picture the shell made (upright sizes), or its refusal. */
export type ImageAnswer = { width: number; height: number; sourceWidth?: number; sourceHeight?: number; duration?: number } | { status: number; text: string };

export interface ImageService {
  requests: ImageRequest[];
  uninstall(): void;
}

/** The value every byte of the stand-in's RGBA carries, so a test can tell the shell's pixels from any other. */
export const SHELL_PIXEL = 0x5c;

export function installImageService(answer: (req: ImageRequest) => ImageAnswer): ImageService {
  const requests: ImageRequest[] = [];
  const g = globalThis as unknown as { fetch: typeof fetch };
  const before = g.fetch;
  g.fetch = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const raw = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    const at = raw.indexOf('/__sorvio/image/');
    if (at < 0) return before(input, init);
    const url = new URL(raw.slice(at), 'app://localhost');
    const route = url.pathname.slice('/__sorvio/image/'.length);
    const body = init?.body instanceof Uint8Array ? new Uint8Array(init.body) : null;
    const req: ImageRequest = { method: init?.method ?? 'GET', route, query: Object.fromEntries(url.searchParams), body };
    requests.push(req);
    const a = answer(req);
    if ('status' in a) return new Response(a.text, { status: a.status, headers: { 'Content-Type': 'text/plain; charset=utf-8' } });
    const headers: Record<string, string> = {
      'X-Image-Width': String(a.width),
      'X-Image-Height': String(a.height),
      'X-Source-Width': String(a.sourceWidth ?? a.width),
      'X-Source-Height': String(a.sourceHeight ?? a.height),
    };
    if (route === 'size') return new Response(null, { status: 200, headers: { ...headers, 'X-Image-Format': 'jpeg' } });
    if (route === 'video_frame') headers['X-Video-Duration'] = String(a.duration ?? 10);
    if (route === 'jpeg') {
      const bytes = new Uint8Array([0xff, 0xd8, 0xff, 0xdb, ...new TextEncoder().encode(`shell:${a.width}x${a.height}`), 0xff, 0xd9]);
      return new Response(bytes, { status: 200, headers });
    }
    return new Response(new Uint8Array(a.width * a.height * 4).fill(SHELL_PIXEL), { status: 200, headers });
  }) as typeof fetch;
  return {
    requests,
    uninstall() {
      g.fetch = before;
    },
  };
}
