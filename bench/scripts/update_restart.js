// The update button's install, up to the restart: waits for the quiet check's
// offer, clicks it, and logs (epoch ms) when the button first reads "正在安装…",
// which it does when the self-update service reports "Finished".
const b = window.__SORVIO_BRIDGE__;
const status = () => document.querySelector('[data-update-status]')?.getAttribute('data-update-status');
while (status() !== 'available') await new Promise((r) => setTimeout(r, 20));
let noted = false;
new MutationObserver(() => {
  if (noted || status() !== 'installing') return;
  noted = true;
  b.invoke('harness_log', { text: `finished ${performance.timeOrigin + performance.now()}` });
}).observe(document.body, { subtree: true, childList: true, attributes: true });
document.querySelector('[data-update-status]').click();
