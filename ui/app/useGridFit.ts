import { useEffect } from 'react';

const WIDE = 1024;
const MIN_HEIGHT = 300;
const BOTTOM_ROOM = 56;

/**
 * On wide windows the table grid gets the height that makes the page end at
 * the window's bottom edge (never below 300 px); narrow windows let it flow.
 */
export function useGridFit(grid: HTMLElement | null, watched: HTMLElement | null): void {
  useEffect(() => {
    if (!grid) return;
    let frames: number[] = [];
    const later = (fn: () => void) => frames.push(requestAnimationFrame(fn));
    const fit = () => {
      const doc = document.documentElement;
      const gap = window.innerHeight + window.scrollY - doc.scrollHeight;
      if (Math.abs(gap) < 2) return;
      const current = grid.getBoundingClientRect().height;
      const next = Math.max(MIN_HEIGHT, Math.round(current + gap));
      if (next !== Math.round(current)) {
        grid.style.height = `${next}px`;
        later(fit);
      }
    };
    const layout = () => {
      if (window.innerWidth < WIDE) {
        grid.style.height = '';
        return;
      }
      const top = grid.getBoundingClientRect().top;
      grid.style.height = `${Math.max(MIN_HEIGHT, Math.round(window.innerHeight - top - BOTTOM_ROOM))}px`;
      later(() => {
        fit();
        later(fit);
      });
    };
    layout();
    window.addEventListener('resize', layout);
    // On wide windows the grid's height is set here, so nothing inside it (rows
    // scrolled in and out, the detail panel's content) moves what is below it;
    // narrow windows only clear the height. Skipping those spares a forced layout.
    const observer = new MutationObserver((records) => {
      if (records.some((r) => !(r.target instanceof Node && grid.contains(r.target)))) layout();
    });
    if (watched) observer.observe(watched, { childList: true, subtree: true });
    return () => {
      window.removeEventListener('resize', layout);
      observer.disconnect();
      frames.forEach(cancelAnimationFrame);
      frames = [];
    };
  }, [grid, watched]);
}
