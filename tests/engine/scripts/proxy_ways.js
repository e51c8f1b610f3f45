// Each address of `urls` from both halves: the page sends it a body (given
// up after 6 s), the native half checks it as it does before saying why a
// service cannot be reached. HARNESS_ARG: {urls}.
const b = window.__SORVIO_BRIDGE__;
const { urls } = JSON.parse(HARNESS_ARG);
const settle = async (p) => { try { return await p; } catch (e) { return { error: String(e) }; } };
const report = {};
report.page = await Promise.all(urls.map((url) => settle((async () => {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 6000);
  try {
    const res = await fetch(url, { method: 'POST', body: 'page', signal: abort.signal });
    return { status: res.status };
  } finally {
    clearTimeout(timer);
  }
})()).then((r) => ({ url, ...r }))));
report.native = await Promise.all(urls.map(async (url) => ({ url, said: await settle(b.invoke('network_check', { url })) })));
await b.invoke('harness_done', report);
