// Why a request of the page could not be made, in the user's words. The web
// view's own error says only that the load failed; the shell finds out why
// (no network, host not found, refused, timed out, certificate).
import { IS_DESKTOP, invoke } from './bridge';

/** True for the error a fetch rejects with when no answer could be had (not an abort). */
export function isNetworkFailure(err: unknown): boolean {
  return err instanceof TypeError;
}

function offline(): boolean {
  return typeof navigator !== 'undefined' && navigator.onLine === false;
}

/**
 * The reason a request to `url` failed, in plain Chinese: the shell tries the
 * address again on its own and says what stopped it, with its technical text
 * after it.
 */
export async function networkFailureText(url: string): Promise<string> {
  let origin: URL;
  try {
    origin = new URL(url);
  } catch {
    return `服务地址不对：${url}`;
  }
  if (origin.protocol !== 'http:' && origin.protocol !== 'https:') return `服务地址不对：${url}`;
  if (offline()) return '没有网络连接';
  if (IS_DESKTOP) {
    try {
      // Only the origin: a key in the address stays out of it.
      const why = await invoke<string>('network_check', { url: `${origin.origin}/` });
      if (typeof why === 'string' && why) return why;
    } catch {
      // Said below without the shell's help.
    }
  }
  return `连不上服务器 ${origin.hostname}，请检查网络和服务地址`;
}
