// Runs inside the page: starts the engine, then keeps the application
// running until the test ends it from outside.
const b = window.__SORVIO_BRIDGE__;
const info = await b.invoke('engine_start', {});
await b.invoke('harness_log', { text: 'engine_start: ' + JSON.stringify(info) });
await new Promise(() => {});
