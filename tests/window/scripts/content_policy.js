// Runs inside the application's own page: what its content policy lets
// through. HARNESS_ARG is a server on another origin that counts requests.
const server = HARNESS_ARG;
const b = window.__SORVIO_BRIDGE__;
const report = {};
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.effectiveDirective} ${e.blockedURI}`));

// An image of another origin, as a hostile backup's cover would name it.
const img = document.createElement('img');
const imgDone = new Promise((resolve) => {
  img.onload = () => resolve('loaded');
  img.onerror = () => resolve('refused');
});
img.src = `${server}/cover.png`;
document.body.appendChild(img);
report.remoteImage = await imgDone;

// The same through a style.
const box = document.createElement('div');
box.style.cssText = `width:10px;height:10px;background-image:url("${server}/background.png")`;
document.body.appendChild(box);
await until('the style image to be refused', () => violations.some((v) => v.includes('/background.png')));

// The page's own kinds of image still show.
const own = async (src) => {
  const i = new Image();
  i.src = src;
  try {
    await i.decode();
    return 'loaded';
  } catch {
    return 'refused';
  }
};
const canvas = document.createElement('canvas');
canvas.width = canvas.height = 4;
const dataUrl = canvas.toDataURL('image/png');
report.dataImage = await own(dataUrl);
const blobUrl = URL.createObjectURL(await (await fetch(dataUrl)).blob());
report.blobImage = await own(blobUrl);
report.ownImage = await own('/mark-chip.png');

// Requests to a loopback service (the engine's, Ollama's) go out.
report.loopbackFetch = await fetch(`${server}/ping`).then((r) => r.text(), (e) => `failed: ${e}`);

// A script put into the page by markup does not run.
window.__injected = false;
const s = document.createElement('script');
s.textContent = 'window.__injected = true;';
document.body.appendChild(s);
await until('the injected script to be refused', () => violations.some((v) => v.startsWith('script-src')));
report.injectedRan = window.__injected;

// The bridge and the binary path still work under the policy.
report.version = await b.invoke('plugin:app|version', {});
report.violations = violations;
report.policy = document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? null;
await b.invoke('harness_done', report);
