// Names the batch with the built-in engine (the stand-in server), then runs
// "测试连接" for it, and reports what the window showed.
const r = {};
await loadBatch();
byText('智能命名').click();
await until('the run ends', () => /^(生成完成|完成 |全部失败|同一场景)/.test(statusLineText()), 120000);
r.runStatus = statusLineText();
await openSettings('service');
byText('测试连接').click();
await until('test result', () => $('[data-test-result]') && !byText('测试中…'), 60000);
r.testResult = $('[data-test-result]').textContent.trim();
r.testResultColour = $('[data-test-result]').className;
await b.invoke('harness_done', r);
