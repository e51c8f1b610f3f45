import { cpSync, existsSync } from 'node:fs';
import type { Plugin } from 'vite';

// Face-network weights live in ui/models/ (filled by copy-models.mjs) and are
// served as /models/… from a build's output folder.
export function faceModels(modelsDir: string, outDir: string): Plugin {
  return {
    name: 'sorvio-face-models',
    apply: 'build',
    writeBundle() {
      if (existsSync(modelsDir))
        cpSync(modelsDir, `${outDir}/models`, { recursive: true, filter: (src) => !src.endsWith('.gitkeep') });
    },
  };
}

// pdf.js needs its character maps to read the text of PDFs whose fonts use
// the predefined CJK encodings (most Chinese PDFs); served as /pdfjs/cmaps/.
export function pdfCharacterMaps(cmapsDir: string, outDir: string): Plugin {
  return {
    name: 'sorvio-pdf-cmaps',
    apply: 'build',
    writeBundle() {
      if (existsSync(cmapsDir)) cpSync(cmapsDir, `${outDir}/pdfjs/cmaps`, { recursive: true });
    },
  };
}

// The WebAssembly backend of the face networks fetches its compiled kernels
// at run time; served as /tfjs-wasm/.
export function tfjsWasm(distDir: string, outDir: string): Plugin {
  return {
    name: 'sorvio-tfjs-wasm',
    apply: 'build',
    writeBundle() {
      if (existsSync(distDir))
        cpSync(distDir, `${outDir}/tfjs-wasm`, { recursive: true, filter: (src) => src === distDir || src.endsWith('.wasm') });
    },
  };
}
