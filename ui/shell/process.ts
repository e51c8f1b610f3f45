// Process service: restart only (exit is not granted to the page).
import { invokeService } from './bridge';

export async function relaunch(): Promise<void> {
  await invokeService('process', 'restart', {});
}
