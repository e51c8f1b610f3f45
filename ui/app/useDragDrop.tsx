// Files dragged onto the window: the overlay while they hover, the batch's
// drop handler when they land. The shell reports the drag; preview mode has none.
import { useEffect, useRef, useState } from 'react';
import { IS_DESKTOP } from '../shell/bridge';
import { onDragDropEvent } from '../shell/events';
import { DropOverlay } from './DropOverlay';
import { isPreviewMode, PAGE_FLAGS } from './preview';

export function useDragDrop(onDrop: (paths: string[]) => void) {
  const [dragOver, setDragOver] = useState(false);
  // The listener lives as long as the window; it calls the newest handler.
  const dropHandlerRef = useRef<(paths: string[]) => void>(() => {});
  useEffect(() => {
    dropHandlerRef.current = onDrop;
  });

  useEffect(() => {
    let live = true;
    if (isPreviewMode) {
      if (PAGE_FLAGS.dragDemo) setDragOver(true);
    }
    let unlisten: (() => void) | null = null;
    if (!isPreviewMode && IS_DESKTOP) {
      unlisten = onDragDropEvent((event) => {
        if (!live) return;
        if (event.type === 'enter') setDragOver(true);
        else if (event.type === 'leave') setDragOver(false);
        else if (event.type === 'drop') {
          setDragOver(false);
          if (event.paths && event.paths.length) dropHandlerRef.current(event.paths);
        }
      });
    }
    return () => {
      live = false;
      try {
        unlisten?.();
      } catch {
        // already gone
      }
    };
  }, []);

  return { overlay: dragOver ? <DropOverlay /> : null };
}
