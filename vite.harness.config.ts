import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';
import { cpSync, existsSync } from 'node:fs';
import type { Plugin } from 'vite';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

function faceModels(): Plugin {
  return {
    name: 'sorvio-face-models',
    apply: 'build',
    writeBundle() {
      const from = here('./ui/models');
      if (existsSync(from)) cpSync(from, here('./dist-harness/models'), { recursive: true, filter: (src) => !src.endsWith('.gitkeep') });
    },
  };
}

// A test page that loads the interface modules on demand, for tests that
// need the real web view (canvas, video, IndexedDB, WebGL, the shell).
export default defineConfig({
  root: here('./ui/testing'),
  publicDir: here('./ui/public'),
  base: '/',
  plugins: [react(), faceModels()],
  build: {
    outDir: here('./dist-harness'),
    emptyOutDir: true,
    target: 'es2021',
    chunkSizeWarningLimit: 8192,
    assetsInlineLimit: 0,
    rollupOptions: { input: here('./ui/testing/index.html') },
  },
  worker: { format: 'es' },
});
