// Every tab of the settings drawer and both states of the engine bar.
const r = {};
const drawerText = () => $('[data-settings-drawer]').textContent;
await loadBatch();

// The built-in engine is not installed: the check 2 s after start says so.
const bar = await until('engine bar', () => $('[data-engine-bar]'));
r.barState = bar.getAttribute('data-engine-bar');
r.barText = bar.textContent;
await shot('bar-no-model');

await openSettings('rule');
r.rule = {
  summary: $('[data-preview] div').textContent,
  name: $('[data-preview-name]').textContent,
  marked: [...document.querySelectorAll('[data-field]')].filter((e) => e.textContent.endsWith('·无')).map((e) => e.getAttribute('data-field')),
};
await shot('tab-rule');
byText('照片/视频日期_地点_主题', 'button')?.click();
await until('preset', () => $('[data-preview] div').textContent === '日期_地点_主题');
r.rule.afterPreset = $('[data-preview-name]').textContent;

// List boxes whose chosen label is wider than the room inside them (the web
// view gives no computed style for placeholders: those are looked at in the shots).
function cutOff() {
  const ctx = document.createElement('canvas').getContext('2d');
  return [...$('[data-settings-drawer]').querySelectorAll('select')].flatMap((e) => {
    const label = e.options[e.selectedIndex].text;
    const box = getComputedStyle(e);
    ctx.font = `${box.fontWeight} ${box.fontSize} ${box.fontFamily}`;
    const room = e.clientWidth - parseFloat(box.paddingLeft) - parseFloat(box.paddingRight) - 24; // the arrow
    return ctx.measureText(label).width > room ? [label] : [];
  });
}

await openSettings('service');
r.serviceBuiltin = drawerText();
r.cutOff = cutOff();
await shot('tab-service');

await openSettings('pref');
const area = $('[data-style-text]');
setValue(area, '写'.repeat(130));
await until('style text', () => drawerText().includes('实际发送'));
r.styleLength = $('[data-style-text]').value.length;
r.prefText = drawerText();
await shot('tab-pref');
byText('已关闭')?.click();
await until('xmp on', () => byText('已开启'));
r.xmpStored = localStorage.getItem('sv_xmp');

await openSettings('ability');
r.abilityDisabled = [...$('[data-settings-drawer]').querySelectorAll('section button')].map((e) => e.disabled);
r.abilityText = drawerText();
await shot('tab-ability');

// Ollama, with no server on its port: the check says it is not connected.
await openSettings('service');
setValue($('[data-provider]'), 'ollama');
await until('ollama section', () => drawerText().includes('AI 模型配置'));
byText('检测模型环境').click();
await until('not connected', () => drawerText().includes('没连上本机 Ollama，两种情况：'));
r.ollamaText = drawerText();
await shot('tab-service-ollama');

// A cloud service: the bar says the local AI is not running.
setValue($('[data-provider]'), 'openai');
await until('cloud fields', () => $('[data-api-key]'));
r.cutOff.push(...cutOff());
r.openaiModel = $('[data-model]').value;
await shot('tab-service-openai');
$('[title="关闭"]').click();
await until('drawer closed', () => !$('[data-settings-drawer]'));
await until('bar down', () => $('[data-engine-bar="down"]'));
r.downText = $('[data-engine-bar]').textContent;
await shot('bar-down');

// The drawer reopens on the last tab.
byText('高级设置').click();
await until('drawer', () => $('[data-settings-drawer]'));
r.reopenedTab = document.querySelector('[aria-selected="true"]').getAttribute('data-tab');
r.storedSettings = JSON.parse(localStorage.getItem('sv_ai_settings'));
await b.invoke('harness_done', r);
