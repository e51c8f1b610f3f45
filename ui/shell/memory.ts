// Memory the web process has freed, handed back to the system. The web
// extension installs the function; elsewhere (tests, a plain browser) there
// is nothing to hand back and this does nothing.

interface MemoryRelease {
  release(): void;
}

/** Asks the web process to return its allocator's free pages, a moment from now and off the page's thread. */
export function releaseFreedMemory(): void {
  if (typeof window === 'undefined') return;
  (window as unknown as { __SORVIO_MEMORY__?: MemoryRelease }).__SORVIO_MEMORY__?.release();
}
