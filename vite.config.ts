import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';
import { cpSync, existsSync } from 'node:fs';
import type { Plugin } from 'vite';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// Face-network weights live in ui/models/ (filled by ui/scripts/copy-models.mjs)
// and are served as /models/… from the build output.
function faceModels(): Plugin {
  return {
    name: 'sorvio-face-models',
    apply: 'build',
    writeBundle() {
      const from = here('./ui/models');
      if (existsSync(from)) cpSync(from, here('./dist/models'), { recursive: true, filter: (src) => !src.endsWith('.gitkeep') });
    },
  };
}

// The interface is built into dist/, which the native build embeds whole.
export default defineConfig({
  root: here('./ui/app'),
  publicDir: here('./ui/public'),
  base: '/',
  plugins: [react(), faceModels()],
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
    testTimeout: 20000,
  },
});
