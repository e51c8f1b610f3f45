// Runs inside the page: the engine commands as the interface calls them.
const b = window.__SORVIO_BRIDGE__;
const report = {};
const settle = async (p) => { try { return { ok: true, value: await p }; } catch (e) { return { ok: false, error: e }; } };
report.info = await settle(b.invoke('engine_info', {}));
report.stop = await settle(b.invoke('engine_stop', {}));
report.noWhich = await settle(b.invoke('model_download', {}));
report.numberWhich = await settle(b.invoke('model_download', { which: 3 }));
report.start = await settle(b.invoke('engine_start', {}));
report.caseDiffers = await settle(b.invoke('Engine_Stop', {}));
report.infoKeys = report.info.ok ? Object.keys(report.info.value) : [];
await b.invoke('harness_done', report);
