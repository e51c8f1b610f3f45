// Tells whoever keeps files of the batch by path that one of them moves
// (apply, undo, sorting, person folders all move through the rename engine):
// before the move, so that a reader holding the old path can stop instead of
// failing on it; after it, so that the folder watcher does not take the file
// at its new path for a new one.
type Listener = (path: string) => void;
type MovedListener = (from: string, to: string) => void;

const listeners = new Set<Listener>();
const movedListeners = new Set<MovedListener>();

/** A file at `path` is about to be moved away. */
export function announceMove(path: string): void {
  for (const l of listeners) l(path);
}

/** Calls `listener` with every path about to move, until the returned function is called. */
export function watchMoves(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The file that was at `from` is now at `to`. */
export function announceMoved(from: string, to: string): void {
  for (const l of movedListeners) l(from, to);
}

/** Calls `listener` with every move done, until the returned function is called. */
export function watchMovesDone(listener: MovedListener): () => void {
  movedListeners.add(listener);
  return () => movedListeners.delete(listener);
}
