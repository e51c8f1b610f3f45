// Chooses Ollama, finds the model missing and pulls it from the settings
// drawer; HARNESS_ARG is the folder for pictures.
const shown = [];
const record = () => {
  const t = $('[data-settings-drawer] [data-progress-text]')?.textContent;
  if (t && t !== shown[shown.length - 1]) {
    shown.push(t);
    // The stand-in sends its next line once the figure it waits for is drawn.
    fetch(`http://localhost:11434/drawn?figure=${encodeURIComponent(t)}`, { mode: 'no-cors' }).catch(() => {});
  }
};
new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
await openSettings('service');
setValue($('[data-provider]'), 'ollama');
await until('ollama section', () => byText('检测模型环境'));
byText('检测模型环境').click();
await until('missing model', () => byText('一键下载模型（约 3GB）'));
const r = { missingText: $('[data-settings-drawer]').textContent };
byText('一键下载模型（约 3GB）').click();
await until('second layer', () => shown.includes('pulling layer-b 75%') && shown.lastIndexOf('下载完成 100%') > shown.indexOf('pulling layer-b 75%'));
$('[data-settings-drawer] [data-download-progress]').scrollIntoView({ block: 'center' });
await shot('tab-service-ollama-pull');
$('[title="关闭"]').click();
await until('bar download', () => $('[data-engine-bar] [data-download-progress]'));
await shot('bar-downloading');
await fetch('http://localhost:11434/go');
await until('ready', () => !$('[data-engine-bar]'), 30000);
await openSettings('service');
r.readyText = $('[data-settings-drawer]').textContent;
r.shown = shown;
r.statusLine = statusLineText();
await b.invoke('harness_done', r);
