// Video headers of files made by ffmpeg, rotations set and cross-checked by exiftool.
import { beforeAll, describe, expect, it } from 'vitest';
import { promises as fsp, readFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { VIDEO_PROBE_BYTES, readMp4TrackHeader, readVideoRotation } from './media';
import { hasTool, nodeFiles, runTool, toolFixture } from '../../tests/ui-support/files';

const TOOLS = hasTool('ffmpeg') && hasTool('exiftool', '-ver');
if (!TOOLS) console.warn('media.tools.test: ffmpeg or exiftool is missing; video fixture tests are skipped');

describe.skipIf(!TOOLS)('video rotation of real files (ffmpeg, exiftool)', () => {
  let dir = '';
  let exiftoolSays: Record<string, number> = {};
  const at = (name: string) => join(dir, name);
  const exiftoolRotation = (path: string) => exiftoolSays[basename(path)];
  const moovAfterMdat = (path: string) => {
    const bytes = readFileSync(path);
    return bytes.indexOf('moov') > bytes.indexOf('mdat');
  };
  const clip = (name: string) => at(name);

  // About forty tool runs, made once per build folder, with exiftool's reading of each rotation kept
  // beside them; the limit is for a first run on a machine whose every core is taken.
  beforeAll(async () => {
    dir = await toolFixture('video-rotation', async (out) => {
      const at = (name: string) => `${out}/${name}`;
      const ffmpeg = (...args: string[]) => runTool('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
      const small = ['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10', '-t', '1', '-c:v', 'mpeg4', '-pix_fmt', 'yuv420p'];
      // Uncompressed frames: 2.4 s of 320×240 is about 9 MiB.
      const large = ['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-t', '2.4', '-c:v', 'rawvideo', '-pix_fmt', 'uyvy422'];
      const said: Record<string, number> = {};
      /** A clip with the given rotation, re-muxed by ffmpeg with moov first or last. */
      const clip = async (name: string, rotation: number, faststart: boolean, source: string[]) => {
        const raw = at(`raw-${name}`);
        await ffmpeg(...source, raw);
        // ffmpeg 5 has no -display_rotation and ignores the rotate tag; exiftool writes the matrix.
        if (rotation) await runTool('exiftool', ['-q', '-overwrite_original', `-Rotation=${rotation}`, raw]);
        await ffmpeg('-i', raw, '-c', 'copy', ...(faststart ? ['-movflags', '+faststart'] : []), at(name));
        said[name] = Number((await runTool('exiftool', ['-s3', '-Rotation', at(name)])).trim());
      };
      const jobs: Promise<void>[] = [];
      for (const rotation of [0, 90, 180, 270])
        for (const faststart of [true, false]) jobs.push(clip(`r${rotation}-${faststart}.mp4`, rotation, faststart, [...small, '-f', 'mp4']));
      jobs.push(clip('big.mov', 270, false, [...large, '-f', 'mov']));
      jobs.push(clip('big-fast.mov', 90, true, [...large, '-f', 'mov']));
      jobs.push(ffmpeg('-f', 'lavfi', '-i', 'color=c=red:s=64x48', '-frames:v', '1', at('still.jpg')).then(() => {}));
      await Promise.all(jobs);
      await fsp.writeFile(at('exiftool.json'), JSON.stringify(said));
    });
    exiftoolSays = JSON.parse(readFileSync(at('exiftool.json'), 'utf8'));
  }, 300_000);

  it.each([0, 90, 180, 270])('small MP4 rotated %i agrees with exiftool, in both layouts', async (rotation) => {
    for (const faststart of [true, false]) {
      const path = clip(`r${rotation}-${faststart}.mp4`);
      expect(exiftoolRotation(path)).toBe(rotation);
      const files = nodeFiles();
      expect(await readVideoRotation(path, files)).toBe(rotation);
      expect(files.counters.closed).toBe(files.counters.opened);
      const header = readMp4TrackHeader(new Uint8Array(readFileSync(path)));
      expect(header).toEqual({ width: 320, height: 240, rotation });
    }
  });

  it('a MOV over 8 MiB with its moov after the mdat still gives its rotation, reading at most two slices', async () => {
    const path = clip('big.mov');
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
    const path = clip('big-fast.mov');
    expect(moovAfterMdat(path)).toBe(false);
    const files = nodeFiles();
    expect(await readVideoRotation(path, files)).toBe(90);
    expect(files.counters.bytesRead).toBeLessThanOrEqual(VIDEO_PROBE_BYTES);
  });

  it('a JPEG is no video: rotation 0, file closed', async () => {
    const path = at('still.jpg');
    const files = nodeFiles();
    expect(await readVideoRotation(path, files)).toBe(0);
    expect(files.counters.closed).toBe(1);
  });
});
