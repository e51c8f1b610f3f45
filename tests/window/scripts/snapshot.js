// Waits for the interface to paint, then takes a picture of the page.
const b = window.__SORVIO_BRIDGE__;
for (let i = 0; i < 100 && !document.getElementById('root').firstChild; i++) await new Promise(r => setTimeout(r, 50));
await document.fonts.ready;
await new Promise(r => setTimeout(r, 300));
const size = await b.invoke('harness_snapshot', { path: HARNESS_ARG });
await b.invoke('harness_done', size);
