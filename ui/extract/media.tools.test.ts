// Video headers of files made by ffmpeg, rotations set and cross-checked by exiftool.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { VIDEO_PROBE_BYTES, readMp4TrackHeader, readVideoRotation } from './media';
import { hasTool, nodeFiles, run, tempDir } from '../../tests/ui-support/files';

const TOOLS = hasTool('ffmpeg') && hasTool('exiftool', '-ver');
if (!TOOLS) console.warn('media.tools.test: ffmpeg or exiftool is missing; video fixture tests are skipped');

describe.skipIf(!TOOLS)('video rotation of real files (ffmpeg, exiftool)', () => {
  let dir = '';
  const at = (name: string) => join(dir, name);
  const ffmpeg = (...args: string[]) => run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
  const exiftoolRotation = (path: string) => Number(run('exiftool', ['-s3', '-Rotation', path]).trim());
  const moovAfterMdat = (path: string) => {
    const bytes = readFileSync(path);
    return bytes.indexOf('moov') > bytes.indexOf('mdat');
  };

  /** A clip with the given rotation, re-muxed by ffmpeg with moov first or last. */
  function clip(name: string, rotation: number, faststart: boolean, source: string[]): string {
    const raw = at(`raw-${name}`);
    ffmpeg(...source, raw);
    // ffmpeg 5 has no -display_rotation and ignores the rotate tag; exiftool writes the matrix.
    if (rotation) run('exiftool', ['-q', '-overwrite_original', `-Rotation=${rotation}`, raw]);
    const out = at(name);
    ffmpeg('-i', raw, '-c', 'copy', ...(faststart ? ['-movflags', '+faststart'] : []), out);
    return out;
  }

  const small = ['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10', '-t', '1', '-c:v', 'mpeg4', '-pix_fmt', 'yuv420p'];
  // Uncompressed frames: 2.4 s of 320×240 is about 9 MiB.
  const large = ['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-t', '2.4', '-c:v', 'rawvideo', '-pix_fmt', 'uyvy422'];

  beforeAll(() => {
    dir = tempDir('video');
  });
  afterAll(() => {
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it.each([0, 90, 180, 270])('small MP4 rotated %i agrees with exiftool, in both layouts', async (rotation) => {
    for (const faststart of [true, false]) {
      const path = clip(`r${rotation}-${faststart}.mp4`, rotation, faststart, [...small, '-f', 'mp4']);
      expect(exiftoolRotation(path)).toBe(rotation);
      const files = nodeFiles();
      expect(await readVideoRotation(path, files)).toBe(rotation);
      expect(files.counters.closed).toBe(files.counters.opened);
      const header = readMp4TrackHeader(new Uint8Array(readFileSync(path)));
      expect(header).toEqual({ width: 320, height: 240, rotation });
    }
  });

  it('a MOV over 8 MiB with its moov after the mdat still gives its rotation, reading at most two slices', async () => {
    const path = clip('big.mov', 270, false, [...large, '-f', 'mov']);
    const size = readFileSync(path).length;
    expect(size).toBeGreaterThan(2 * VIDEO_PROBE_BYTES);
    expect(moovAfterMdat(path)).toBe(true);
    expect(exiftoolRotation(path)).toBe(270);

    const files = nodeFiles();
    expect(await readVideoRotation(path, files)).toBe(270);
    expect(files.counters.bytesRead).toBeLessThanOrEqual(2 * VIDEO_PROBE_BYTES + 64 * 16);
    expect(files.counters.largestRead).toBeLessThanOrEqual(VIDEO_PROBE_BYTES);
    expect([files.counters.opened, files.counters.closed]).toEqual([1, 1]);
  });

  it('the same MOV with its moov first is answered from the head alone', async () => {
    const path = clip('big-fast.mov', 90, true, [...large, '-f', 'mov']);
    expect(moovAfterMdat(path)).toBe(false);
    const files = nodeFiles();
    expect(await readVideoRotation(path, files)).toBe(90);
    expect(files.counters.bytesRead).toBeLessThanOrEqual(VIDEO_PROBE_BYTES);
  });

  it('a JPEG is no video: rotation 0, file closed', async () => {
    const path = at('still.jpg');
    ffmpeg('-f', 'lavfi', '-i', 'color=c=red:s=64x48', '-frames:v', '1', path);
    const files = nodeFiles();
    expect(await readVideoRotation(path, files)).toBe(0);
    expect(files.counters.closed).toBe(1);
  });
});
