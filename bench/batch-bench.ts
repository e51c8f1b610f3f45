// Batch benchmarks on real folders through the Node bridge: listing a tree
// of 5,000 files into the batch, and applying 1,000 renames (with the rename
// record written before each move). Prints each figure with its ratio to the
// bar (ratio < 1 meets it) and the number of shell calls, so the cost of the
// native bridge can be added from its measured round trip.
// Run: npx vite-node bench/batch-bench.ts [round-trip-ms]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { installNodeBridge } from '../tests/ui-support/nodeBridge';

const root = mkdtempSync(join(tmpdir(), 'sorvio-batch-bench-'));
const bridge = installNodeBridge({ appDataDir: join(root, 'appdata') });
const { loadFolders } = await import('../ui/batch/load');
const { handleApply } = await import('../ui/batch/apply');
const { finalNames } = await import('../ui/batch/template');
import type { FileItem } from '../ui/batch/types';

const roundTrip = Number(process.argv[2] ?? 0);

function makeTree(dir: string, files: number): void {
  // 50 folders of 100 files in two levels, mixed with RAW+JPEG pairs.
  for (let f = 0; f < files; f++) {
    const sub = join(dir, `y${Math.floor(f / 1000)}`, `d${Math.floor(f / 100) % 10}`);
    if (f % 100 === 0) mkdirSync(sub, { recursive: true });
    const stem = `IMG_${String(Math.floor(f / 2)).padStart(5, '0')}`;
    writeFileSync(join(sub, f % 2 ? `${stem}.JPG` : `${stem}.NEF`), '');
  }
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function listing(): Promise<void> {
  const dir = join(root, 'tree');
  makeTree(dir, 5000);
  const times: number[] = [];
  let rows = 0;
  let calls = 0;
  for (let i = 0; i < 7; i++) {
    let items: FileItem[] = [];
    const before = bridge.calls.length;
    const t0 = performance.now();
    await loadFolders(
      {
        items: [], folder: '', loadedRoots: [], generating: false, applyingRef: { current: false },
        setItems: (x) => (items = x), setFolder() {}, setLoadedRoots() {}, setStatusText() {}, clearSelection() {},
        resetBatchState() {}, rememberRecentFolders() {}, scheduleFaceScan() {},
      },
      [dir],
    );
    times.push(performance.now() - t0);
    rows = items.length;
    calls = bridge.calls.length - before;
  }
  const ms = median(times) + calls * roundTrip;
  console.log(
    `listing a folder tree of 5,000 files into the batch: median ${median(times).toFixed(0)} ms for ${rows} rows, ` +
      `${calls} shell calls${roundTrip ? ` (+${(calls * roundTrip).toFixed(0)} ms at ${roundTrip} ms per call)` : ''}; bar 1000 ms; ratio ${(ms / 1000).toFixed(2)}`,
  );
}

async function applying(): Promise<void> {
  const times: number[] = [];
  let calls = 0;
  let status = '';
  for (let run = 0; run < 5; run++) {
    const dir = join(root, `apply${run}`);
    mkdirSync(dir);
    const items: FileItem[] = [];
    for (let i = 0; i < 1000; i++) {
      const name = `DSC_${String(i).padStart(4, '0')}.jpg`;
      writeFileSync(join(dir, name), '');
      // Every tenth name collides with another, as real batches do.
      items.push({ path: join(dir, name), name, ext: 'jpg', suggested: `海边日落${i % 10 === 0 ? 0 : i}`, summary: '', gps: '', status: 'done' });
    }
    const names = finalNames(items, { presetId: 'general', fields: ['subject'], separator: '_', dateFormat: 'YYYY-MM-DD' });
    const before = bridge.calls.length;
    const t0 = performance.now();
    await handleApply({
      items, finalNames: names, renameHistory: [], writeXmp: false, renameStats: 0, isPreviewMode: false,
      applyingRef: { current: false }, setApplying() {}, setApplyingPath() {}, setItems() {}, setRenameHistory() {},
      setRenameStats() {}, setStatusText: (t) => (status = t), migrateFaceCache() {}, saveStats() {},
    });
    times.push(performance.now() - t0);
    calls = bridge.calls.length - before;
  }
  const ms = median(times) + calls * roundTrip;
  console.log(
    `applying 1,000 renames: median ${median(times).toFixed(0)} ms (${status.split(' · ')[0]}), ${calls} shell calls` +
      `${roundTrip ? ` (+${(calls * roundTrip).toFixed(0)} ms at ${roundTrip} ms per call)` : ''}; bar 3000 ms; ratio ${(ms / 3000).toFixed(2)}`,
  );
}

try {
  await listing();
  await applying();
} finally {
  rmSync(root, { recursive: true, force: true });
}
