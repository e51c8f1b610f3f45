// Built-in (installed, ready) → Ollama (nobody on its port) → built-in: each
// service's section shows what a check of that service found.
const r = {};
const drawerText = () => $('[data-settings-drawer]').textContent;
await openSettings('service');
await until('built-in ready', () => drawerText().includes('已就绪') && drawerText().includes('模型已就绪'), 30000);
setValue($('[data-provider]'), 'ollama');
await until('ollama section', () => drawerText().includes('AI 模型配置'));
await until('ollama checked', () => drawerText().includes('未连接'), 30000);
r.ollamaText = drawerText();
setValue($('[data-provider]'), 'builtin');
await until('built-in section', () => drawerText().includes('Qwen3-VL 4B · 中文识图'));
await until('built-in checked', () => drawerText().includes('已就绪'), 30000);
r.builtinText = drawerText();
$('[title="关闭"]').click();
await until('drawer closed', () => !$('[data-settings-drawer]'));
r.bar = $('[data-engine-bar]') ? $('[data-engine-bar]').textContent : null;
await b.invoke('harness_done', r);
