// Runs inside the page with a proxy in the environment: the engine's chat,
// an image route and a file read go to this machine; a model download and a
// page request to another host go to that proxy. HARNESS_ARG: {dir, remote}.
const b = window.__SORVIO_BRIDGE__;
const { dir, remote } = JSON.parse(HARNESS_ARG);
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
await b.invoke('harness_done', report);
