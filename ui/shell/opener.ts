import { invokeService } from './bridge';

/** Opens a mailto: address in the user's mail program. */
export async function openMailto(url: string): Promise<void> {
  await invokeService('opener', 'open_mailto', { url });
}
