// shrinkImage on the web view's real decoder and canvas.
const T = window.__sorvioTest;
const { shrinkImage } = await T.load('ai/image');

const makeImage = (w, h, type) => {
  const c = document.createElement('canvas');
  c.width = w; c.height = h;
  const g = c.getContext('2d');
  const grad = g.createLinearGradient(0, 0, w, h);
  grad.addColorStop(0, '#f43f5e'); grad.addColorStop(1, '#8b5cf6');
  g.fillStyle = grad; g.fillRect(0, 0, w, h);
  return c.toDataURL(type, 0.9);
};
const sizeOf = (url) => new Promise((resolve, reject) => {
  const img = new Image();
  img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
  img.onerror = () => reject(new Error('decode'));
  img.src = url;
});

await T.test('landscape JPEG is scaled to the longer side', async () => {
  const out = await shrinkImage(makeImage(1600, 1200, 'image/jpeg'), 640);
  T.check('is a JPEG data URL', typeof out === 'string' && out.startsWith('data:image/jpeg'), String(out).slice(0, 40));
  T.eq('640 × 480', await sizeOf(out), [640, 480]);
});
await T.test('portrait PNG becomes a JPEG of 384 on its height', async () => {
  const out = await shrinkImage(makeImage(600, 1000, 'image/png'), 384);
  T.check('is a JPEG', String(out).startsWith('data:image/jpeg'));
  T.eq('230 × 384', await sizeOf(out), [230, 384]);
});
await T.test('an image already small enough is left alone', async () => {
  T.eq('null', await shrinkImage(makeImage(300, 200, 'image/png'), 640), null);
});
await T.test('an undecodable image gives null', async () => {
  T.eq('null', await shrinkImage('data:image/jpeg;base64,AAAA', 640), null);
});
await T.done();
