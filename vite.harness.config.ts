import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';
import { faceModels, pdfCharacterMaps, tfjsWasm } from './ui/scripts/viteFaceModels';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// A test page that loads the interface modules on demand, for tests that
// need the real web view (canvas, video, IndexedDB, WebGL, the shell).
export default defineConfig({
  root: here('./ui/testing'),
  publicDir: here('./ui/public'),
  base: '/',
  plugins: [
    react(),
    faceModels(here('./ui/models'), here('./dist-harness')),
    pdfCharacterMaps(here('./node_modules/pdfjs-dist/cmaps'), here('./dist-harness')),
    tfjsWasm(here('./node_modules/@tensorflow/tfjs-backend-wasm/dist'), here('./dist-harness')),
  ],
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
