// Types the two keys into the AI service tab, waits until the credential
// store holds them and reports what web storage holds.
const r = {};
await openSettings('service');
setValue($('[data-provider]'), 'custom');
await until('key field', () => $('[data-api-key]'));
r.apiKeyType = $('[data-api-key]').type;
r.amapKeyType = $('[data-amap-key]').type;
setValue($('[data-api-key]'), 'sk-窗口-typed-7f3a9c');
setValue($('[data-amap-key]'), 'amap-typed-51c2e8');
const read = async (name) => b.invoke('plugin:credentials|get', { name });
const end = Date.now() + 15000;
while ((await read('sv_ai_api_key')) !== 'sk-窗口-typed-7f3a9c' || (await read('sv_amap_key')) !== 'amap-typed-51c2e8') {
  if (Date.now() > end) throw new Error('keys never reached the credential store');
  await pause(25);
}
r.storage = Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)]));
await b.invoke('harness_done', r);
