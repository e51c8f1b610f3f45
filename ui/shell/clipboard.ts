import { invokeService } from './bridge';

export async function writeText(text: string): Promise<void> {
  await invokeService('clipboard', 'write_text', { text });
}
