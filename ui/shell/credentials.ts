// The system's secure credential store. A store that cannot be reached reads
// as absent; nothing ever falls back to plain storage.
import { invokeService } from './bridge';

export async function getSecret(name: string): Promise<string | null> {
  try {
    return await invokeService<string | null>('credentials', 'get', { name });
  } catch {
    return null;
  }
}

export async function setSecret(name: string, value: string): Promise<void> {
  await invokeService('credentials', 'set', { name, value });
}

export async function deleteSecret(name: string): Promise<void> {
  await invokeService('credentials', 'delete', { name });
}
