// GPS of real photos written by exiftool, read through the shell's file service stand-in.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { statSync } from 'node:fs';
import { join } from 'node:path';
import { hasTool, runTool, tempDir, toolFixture } from '../../tests/ui-support/files';

const TOOLS = hasTool('ffmpeg') && hasTool('exiftool', '-ver');
if (!TOOLS) console.warn('geo.tools.test: ffmpeg or exiftool is missing; GPS fixture tests are skipped');

describe.skipIf(!TOOLS)('readExifGps of real files', () => {
  let dir = '';
  let uninstall = () => {};
  let geo: typeof import('./geo');
  const reads: string[] = [];
  const at = (name: string) => join(dir, name);

  // Six tool runs: made once per build folder; the limit is for a first run on a machine whose
  // every core is taken.
  beforeAll(async () => {
    const { installNodeBridge } = await import('../../tests/ui-support/nodeBridge');
    uninstall = installNodeBridge({ appDir: join(tempDir('gps'), 'app') }).uninstall;
    // Count what the readers ask of the file service.
    const fetch = globalThis.fetch;
    globalThis.fetch = ((input: RequestInfo | URL, init?: RequestInit) => {
      const url = String(input);
      if (url.startsWith('/__sorvio/fs/read_file')) reads.push(new Headers(init?.headers).get('range') ?? 'whole');
      return fetch(input, init);
    }) as typeof fetch;
    geo = await import('./geo');
    dir = await toolFixture('gps', async (out) => {
      const at = (name: string) => `${out}/${name}`;
      const ff = (...args: string[]) => runTool('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
      const gps = ['-GPSLatitude=30.25', '-GPSLatitudeRef=N', '-GPSLongitude=120.15', '-GPSLongitudeRef=E'];
      await ff('-f', 'lavfi', '-i', 'testsrc2=s=1600x1200', '-frames:v', '1', '-q:v', '2', at('plain.jpg'));
      await ff('-f', 'lavfi', '-i', 'testsrc2=s=3000x2000', '-frames:v', '1', '-q:v', '2', at('gps.jpg'));
      await runTool('exiftool', ['-q', '-overwrite_original', ...gps, at('gps.jpg')]);
      // Two 60 KB segments put ahead of the EXIF segment push it past the first 64 KB.
      await ff('-f', 'lavfi', '-i', 'testsrc2=s=1600x1200', '-frames:v', '1', '-q:v', '2', at('late.jpg'));
      await runTool('exiftool', ['-q', '-overwrite_original', ...gps, at('late.jpg')]);
      await runTool('python3', ['-c', `
import sys
p = sys.argv[1]
b = open(p, 'rb').read()
seg = lambda marker, body: bytes([0xff, marker]) + (len(body) + 2).to_bytes(2, 'big') + body
open(p, 'wb').write(b[:2] + seg(0xfe, b'x' * 60000) + seg(0xe2, b'y' * 60000) + b[2:])
b = open(p, 'rb').read()
assert b.find(b'Exif\\0\\0') > 120000
`, at('late.jpg')]);
    });
  }, 300_000);
  afterAll(() => {
    uninstall();
  });

  it.each([
    ['gps.jpg', { lat: 30.25, lon: 120.15 }],
    ['late.jpg', { lat: 30.25, lon: 120.15 }],
    ['plain.jpg', null],
    ['missing.jpg', null],
  ])('%s', async (name, want) => {
    const got = await geo.readExifGps(at(name));
    if (want === null) expect(got).toBeNull();
    else {
      expect(got!.lat).toBeCloseTo(want.lat, 6);
      expect(got!.lon).toBeCloseTo(want.lon, 6);
    }
  });

  it('a camera-style JPEG is answered from one small head read', async () => {
    reads.length = 0;
    expect(await geo.readExifGps(at('gps.jpg'))).not.toBeNull();
    expect(reads).toEqual(['bytes=0-131071']);
    expect(statSync(at('gps.jpg')).size).toBeGreaterThan(131072);
  });
});
