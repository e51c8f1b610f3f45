// Runs inside the page: reports what the window and the bridge show.
const b = window.__SORVIO_BRIDGE__;
const report = {};
const fail = async (p) => { try { await p; return null; } catch (e) { return e; } };
report.title = document.title;
report.lang = document.documentElement.lang;
report.origin = location.origin;
// The first page arrives with the load, not through the scheme: it must still be the app's own secure page.
report.href = location.href;
report.secure = window.isSecureContext;
// Wait for the interface to render.
for (let i = 0; i < 100 && !document.getElementById('root').firstChild; i++) await new Promise(r => setTimeout(r, 50));
report.appRendered = !!document.getElementById('root').firstChild;
report.version = await b.invoke('plugin:app|version', {});
report.unknown = await fail(b.invoke('no_such_command', {}));
report.caseDiffers = await fail(b.invoke('Engine_Info', {}));
report.exitRefused = await fail(b.invoke('plugin:process|exit', {}));
const page = await fetch('/');
// A page that comes through the scheme (a reload) has the content policy too.
report.policyInPage = (await page.text()).includes('<meta http-equiv="Content-Security-Policy"');
const fallback = await fetch('/no/such/page');
report.fallbackStatus = fallback.status;
report.fallbackIsPage = (await fallback.text()).includes('<div id="root">');
report.faceBytes = (await (await fetch('/models/face_recognition_model.bin')).arrayBuffer()).byteLength;
report.chipType = (await fetch('/mark-chip.png')).headers.get('content-type');
const draw = (ch) => {
  const c = document.createElement('canvas');
  c.width = 40; c.height = 40;
  const g = c.getContext('2d');
  g.fillStyle = '#fff'; g.fillRect(0, 0, 40, 40);
  g.fillStyle = '#000'; g.font = '32px sans-serif'; g.textBaseline = 'top';
  g.fillText(ch, 2, 2);
  return c.toDataURL();
};
report.cjkGlyphsDiffer = draw('灵') !== draw('序');
await b.invoke('harness_done', report);
