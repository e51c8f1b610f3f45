// Runs inside the page: touches what starts session services (the secret
// store over D-Bus), then ends.
const b = window.__SORVIO_BRIDGE__;
const settle = async (p) => { try { return { ok: true, value: await p }; } catch (e) { return { ok: false, error: String(e) }; } };
const report = {};
report.secret = await settle(b.invoke('plugin:credentials|get', { name: 'apiKey' }));
await b.invoke('harness_done', report);
