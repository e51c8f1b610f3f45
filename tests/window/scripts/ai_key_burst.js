// ARG "type": types an API key one character per edit, back to back, five
// times over (a longer key each time), and after each waits until the
// credential store holds what the box shows.
// ARG "read": reports what the box and the credential store hold after a restart.
const r = {};
const read = () => b.invoke('plugin:credentials|get', { name: 'sv_ai_api_key' });
const KEY = 'sk-连打-0123456789abcdefghijklmnopqrstuvwxyz';
await openSettings('service');
if (HARNESS_ARG === 'type') {
  setValue($('[data-provider]'), 'custom');
  await until('key field', () => $('[data-api-key]'));
  for (const round of [12, 20, 28, 36].map((n) => KEY.slice(0, n)).concat(KEY)) {
    setValue($('[data-api-key]'), '');
    for (let i = 1; i <= round.length; i++) setValue($('[data-api-key]'), round.slice(0, i));
    r.box = $('[data-api-key]').value;
    await until('the store holds the box', async () => (await read()) === r.box, 30000);
  }
} else {
  await until('key field', () => $('[data-api-key]'));
  await until('key loaded', () => $('[data-api-key]').value !== '', 15000);
  r.box = $('[data-api-key]').value;
}
r.stored = await read();
r.status = statusLineText();
r.key = KEY;
await b.invoke('harness_done', r);
