// Copies the four face networks' weights and manifests out of the face-api
// package into ui/models/, which the build serves under /models/.
import { copyFileSync, mkdirSync, existsSync, readdirSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(root, 'package.json'));
const pkgDir = dirname(require.resolve('@vladmandic/face-api/package.json'));
const from = join(pkgDir, 'model');
const to = join(root, 'ui', 'models');
const NETS = ['ssd_mobilenetv1_model', 'tiny_face_detector_model', 'face_landmark_68_tiny_model', 'face_recognition_model'];

mkdirSync(to, { recursive: true });
for (const net of NETS) {
  for (const name of [`${net}-weights_manifest.json`, `${net}.bin`]) {
    const src = join(from, name);
    if (!existsSync(src)) throw new Error(`face-api package lacks ${name}`);
    const dst = join(to, name);
    if (existsSync(dst) && statSync(dst).size === statSync(src).size) continue;
    copyFileSync(src, dst);
  }
}
void readdirSync;
