// Web addresses shown in hints, and the update host named in time-out messages.

/** Ollama's download page. */
export const OLLAMA_DOWNLOAD_SITE = 'https://ollama.com/download';

/** AMap's open platform, where developers get a key. */
export const AMAP_DEVELOPER_SITE = 'https://lbs.amap.com';

const UPDATE_ENDPOINT: string =
  typeof import.meta.env?.VITE_UPDATE_ENDPOINT === 'string' && import.meta.env.VITE_UPDATE_ENDPOINT.trim() !== ''
    ? import.meta.env.VITE_UPDATE_ENDPOINT.trim()
    : 'https://updates.sorvio.app/latest.json';

/** Host name of the configured update feed; the build passes the same address the shell uses. */
export function updateHost(endpoint: string = UPDATE_ENDPOINT): string {
  try {
    return new URL(endpoint).hostname || endpoint;
  } catch {
    return endpoint;
  }
}
