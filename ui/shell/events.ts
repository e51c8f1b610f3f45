// Events between the shell and the page.
import { invokeService, listen, type UnlistenFn } from './bridge';

export { listen, type UnlistenFn };

/** Emits an event to every listener (the page's own included). */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invokeService('event', 'emit', { event, payload: payload ?? null });
}

export type DragDropEvent =
  | { type: 'enter'; paths: string[] }
  | { type: 'over' }
  | { type: 'leave' }
  | { type: 'drop'; paths: string[] };

/** Drag-and-drop events of the window's web view. */
export function onDragDropEvent(handler: (event: DragDropEvent) => void): UnlistenFn {
  return listen<DragDropEvent>('sorvio://drag-drop', handler);
}
