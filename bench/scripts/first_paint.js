// Reports when the page first painted (epoch ms) and bridge round trips.
const b = window.__SORVIO_BRIDGE__;
let fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
for (let i = 0; !fcp && i < 100; i++) {
  await new Promise((r) => setTimeout(r, 20));
  fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
}
const report = { timeOrigin: performance.timeOrigin, fcp: fcp ? performance.timeOrigin + fcp.startTime : null };
if (HARNESS_ARG === 'roundtrip') {
  // The page clock is coarse (1 ms): time blocks of sequential calls.
  const samples = [];
  for (let i = 0; i < 200; i++) await b.invoke('plugin:app|version', {});
  for (let block = 0; block < 40; block++) {
    const t = performance.now();
    for (let i = 0; i < 100; i++) await b.invoke('plugin:app|version', {});
    samples.push((performance.now() - t) / 100);
  }
  samples.sort((x, y) => x - y);
  report.median = samples[samples.length >> 1];
  report.p90 = samples[Math.floor(samples.length * 0.9)];
}
await b.invoke('harness_done', report);
