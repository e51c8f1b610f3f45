// Types the two keys into the AI service tab and reports where they went.
const r = {};
const phase = HARNESS_ARG;
await openSettings('service');
if (phase === 'type') {
  setValue($('[data-provider]'), 'custom');
  await until('key field', () => $('[data-api-key]'));
  setValue($('[data-api-key]'), 'sk-窗口-typed-7f3a9c');
  setValue($('[data-amap-key]'), 'amap-typed-51c2e8');
  const read = async (name) => b.invoke('plugin:credentials|get', { name });
  const end = Date.now() + 15000;
  while ((await read('sv_ai_api_key')) !== 'sk-窗口-typed-7f3a9c' || (await read('sv_amap_key')) !== 'amap-typed-51c2e8') {
    if (Date.now() > end) throw new Error('keys never reached the credential store');
    await pause(25);
  }
} else {
  // A new start: the keys come back from the credential store.
  await until('key field', () => $('[data-api-key]') && $('[data-api-key]').value);
  r.apiKeyField = $('[data-api-key]').value;
  r.apiKeyType = $('[data-api-key]').type;
  r.amapKeyField = $('[data-amap-key]').value;
}
r.storage = Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)]));
await b.invoke('harness_done', r);
