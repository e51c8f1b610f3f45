// Yielding to the page between pieces of long work, so that it can paint.

/** The next animation frame; a page that paints no frames (hidden) goes on after `fallbackMs`. */
export function nextFrame(fallbackMs = 100): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      resolve();
    };
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(finish);
    setTimeout(finish, fallbackMs);
  });
}
