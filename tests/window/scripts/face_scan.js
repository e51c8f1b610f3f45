// Drops a folder of photos on the window; the batch's face scan starts by
// itself. Reports the status lines it saw and takes a picture at the end.
const b = window.__SORVIO_BRIDGE__;
const [dir, shot] = HARNESS_ARG.split('|');
const status = () => document.body.innerText;
const until = async (pred, ms) => {
  for (let t = 0; t < ms && !pred(); t += 50) await new Promise((r) => setTimeout(r, 50));
  return pred();
};
// The window subscribes to drops right after its first paint, which this
// script may beat: drop again until the batch shows up.
for (let i = 0; i < 20 && !/\d+ 个文件/.test(status()); i++) {
  await b.invoke('plugin:event|emit', { event: 'sorvio://drag-drop', payload: { type: 'drop', paths: [dir] } });
  await until(() => /\d+ 个文件/.test(status()), 1000);
}
const progress = (await until(() => /正在识别第 \d+\/\d+ 张…/.test(status()), 30000)) ? status().match(/正在识别第 \d+\/(\d+) 张…/)[1] : null;
await until(() => /识别完成|没识别到人脸|人脸模型加载失败|人脸识别失败/.test(status()), 120000);
const final = status().match(/(识别完成|这批照片里没识别到人脸|人脸模型加载失败|人脸识别失败)[^\n]*/)?.[0] ?? null;
await document.fonts.ready;
await b.invoke('harness_snapshot', { path: shot });
await b.invoke('harness_done', { progress, final });
