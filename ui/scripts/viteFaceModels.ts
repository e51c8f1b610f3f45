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
