// Runs inside the page with a proxy in the environment: the engine's chat,
// an image route and a file read go to this machine; a model download and a
// page request to another host go to that proxy. Then the page sends a body
// to each of `page` and the native half checks each of `native` (network
// checks, a few at a time); each of `preflight` gets a request as the AI
// services get theirs, which the web view checks first with a CORS
// preflight. HARNESS_ARG: {dir, remote, page, native, preflight}.
const b = window.__SORVIO_BRIDGE__;
const { dir, remote, page = [], native = [], preflight = [] } = JSON.parse(HARNESS_ARG);
const report = {};
const settle = async (p) => { try { return await p; } catch (e) { return { error: String(e) }; } };

const started = await b.invoke('engine_start', {});
report.started = { running: started.running, error: started.error };
const body = JSON.stringify({
  model: 'local',
  messages: [{ role: 'user', content: [{ type: 'text', text: '给这个文件起个名字' }] }],
  temperature: 0.2, max_tokens: 300, stream: false, cache_prompt: false,
});
report.chat = await settle(b.invoke('engine_chat', { port: started.port, body, timeoutMs: 20000 }));

report.image = await settle((async () => {
  const res = await fetch(b.binaryBase + '/__sorvio/image/jpeg?path=' + encodeURIComponent(dir + '/photo.jpg') + '&max=64');
  return { status: res.status, type: res.headers.get('Content-Type'), width: res.headers.get('X-Image-Width') };
})());
report.file = await settle((async () => {
  const res = await fetch(b.binaryBase + '/__sorvio/fs/read_file?path=' + encodeURIComponent(dir + '/notes.txt'));
  return { status: res.status, text: await res.text() };
})());

// Other hosts: the page's own request and a model download by the native half.
report.remote = await settle(fetch(remote + '/probe').then((r) => ({ status: r.status })));
report.download = await settle(b.invoke('model_download', { which: 'mmproj' }));

report.page = await Promise.all(page.map((url) => settle((async () => {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 6000);
  try {
    const res = await fetch(url, { method: 'POST', body: 'the file\'s content', signal: abort.signal });
    return { url, status: res.status };
  } finally {
    clearTimeout(timer);
  }
})()).then((r) => ({ url, ...r }))));
report.preflight = await Promise.all(preflight.map((url) => settle((async () => {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 6000);
  try {
    const res = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer sk-test' },
      body: '{}',
      signal: abort.signal,
    });
    return { status: res.status };
  } finally {
    clearTimeout(timer);
  }
})()).then((r) => ({ url, ...r }))));
report.native = await Promise.all(native.map(async (url) => ({ url, said: await settle(b.invoke('network_check', { url })) })));
await b.invoke('harness_done', report);
