// Start-up page script: tells the bench when the interface had rendered (this
// script starts once the root element has content, polled every 25 ms) and
// when the page first painted (epoch ms), then leaves the window idle until
// the bench ends it.
const rendered = performance.timeOrigin + performance.now();
const paint = () => performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
await new Promise((resolve) => {
  if (paint()) return resolve();
  new PerformanceObserver(() => paint() && resolve()).observe({ type: 'paint', buffered: true });
});
await window.__SORVIO_BRIDGE__.invoke('harness_log', {
  text: `painted ${performance.timeOrigin + paint().startTime} rendered ${rendered}`,
});
