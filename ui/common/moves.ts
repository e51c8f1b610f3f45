// Tells whoever reads files of the batch that one of them is about to move
// (apply, undo, sorting, person folders all move through the rename engine),
// so that a reader holding the old path can stop instead of failing on it.
type Listener = (path: string) => void;

const listeners = new Set<Listener>();

/** A file at `path` is about to be moved away. */
export function announceMove(path: string): void {
  for (const l of listeners) l(path);
}

/** Calls `listener` with every path about to move, until the returned function is called. */
export function watchMoves(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
