// No Secret Service on the bus: a typed key cannot be stored, and the window says so.
const r = {};
await openSettings('service');
setValue($('[data-provider]'), 'custom');
await until('key field', () => $('[data-api-key]'));
setValue($('[data-api-key]'), 'sk-nowhere');
await until('failure shown', () => statusLineText().includes('保存失败'), 30000);
r.status = statusLineText();
await b.invoke('harness_done', r);
