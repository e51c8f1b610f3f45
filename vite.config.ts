import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';
import { faceModels, pdfCharacterMaps, tfjsWasm } from './ui/scripts/viteFaceModels';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// The interface is built into dist/, which the native build embeds whole.
export default defineConfig({
  root: here('./ui/app'),
  publicDir: here('./ui/public'),
  base: '/',
  plugins: [
    react(),
    faceModels(here('./ui/models'), here('./dist')),
    pdfCharacterMaps(here('./node_modules/pdfjs-dist/cmaps'), here('./dist')),
    tfjsWasm(here('./node_modules/@tensorflow/tfjs-backend-wasm/dist'), here('./dist')),
  ],
  build: {
    outDir: here('./dist'),
    emptyOutDir: true,
    target: 'es2021',
    chunkSizeWarningLimit: 4096,
    assetsInlineLimit: 0,
  },
  worker: { format: 'es' },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  test: {
    root: here('.'),
    include: ['ui/**/*.test.ts', 'ui/**/*.test.tsx'],
    environment: 'node',
    setupFiles: [here('tests/ui-support/webCrypto.ts')],
    testTimeout: 20000,
  },
});
