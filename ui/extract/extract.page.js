// Previews and document text on the real web view: the shell's decoder and
// file service, the canvas and workers, over fixtures made by tools. (The
// test itself decodes the previews it is given to look at them.)
const T = window.__sorvioTest;
const X = await T.load('extract');
const SFS = await T.load('shell/fs');
const dir = HARNESS_ARG;
const at = (name) => `${dir}/${name}`;

const decode = (url) => new Promise((resolve, reject) => {
  const img = new Image();
  img.onload = () => resolve(img);
  img.onerror = () => reject(new Error('decode'));
  img.src = url;
});
const sizeOf = async (url) => {
  const img = await decode(url);
  return [img.naturalWidth, img.naturalHeight];
};
/** Colour at (x, y) of a data URL's image, as a name: red, green, blue, gray, other. */
const colourAt = async (url, x, y) => {
  const img = await decode(url);
  const c = document.createElement('canvas');
  c.width = img.naturalWidth; c.height = img.naturalHeight;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  const [r, gr, b] = g.getImageData(x, y, 1, 1).data;
  if (r > 180 && gr < 90 && b < 90) return 'red';
  if (gr > 90 && r < 70 && b < 70) return 'green';
  if (b > 180 && r < 70 && gr < 70) return 'blue';
  if (r < 60 && gr < 60 && b < 60) return 'dark';
  if (Math.abs(r - gr) < 20 && Math.abs(gr - b) < 20 && r > 90 && r < 170) return 'gray';
  return `other(${r},${gr},${b})`;
};
const base64Of = async (path) => {
  const bytes = new Uint8Array((await SFS.readFile(path)).buffer);
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
};

await T.test('routing table', async () => {
  const cases = [
    ['a/IMG.HEIC', 'heic'], ['a/x.heif', 'heic'], ['a/x.CR2', 'raw'], ['a/x.cr2', 'raw'], ['a/x.nrw', 'raw'],
    ['a/x.x3f', 'document'], ['a/x.iiq', 'document'], ['a/x.TIFF', 'tiff-avif'], ['a/x.avif', 'tiff-avif'],
    ['a/x.JPG', 'image'], ['a/x.webp', 'image'], ['a/x.jpg.txt', 'document'], ['a/x.M2TS', 'video'],
    ['a/x.mov', 'video'], ['a/x.pdf', 'document'], ['a/noext', 'document'],
  ];
  for (const [path, kind] of cases) T.eq(`kind of ${path}`, X.previewKind(path), kind);
});

await T.test('a PNG that fits comes back as the shell\'s JPEG of its size', async () => {
  const out = await X.extractContent(at('small.png'));
  T.eq('text', out.text, '');
  T.check('JPEG', String(out.dataUrl).startsWith('data:image/jpeg;base64,'), String(out.dataUrl).slice(0, 30));
  T.eq('its size', await sizeOf(out.dataUrl), await sizeOf(`data:image/png;base64,${await base64Of(at('small.png'))}`));
});

await T.test('a 4000 × 3000 JPEG is fitted to 768 and to 2048', async () => {
  const t0 = performance.now();
  const small = await X.extractContent(at('big.jpg'));
  T.note('preview of a 12-megapixel JPEG (ms)', Math.round(performance.now() - t0));
  T.check('JPEG', small.dataUrl.startsWith('data:image/jpeg'), small.dataUrl.slice(0, 30));
  T.eq('768 × 576', await sizeOf(small.dataUrl), [768, 576]);
  const large = await X.extractContent(at('big.jpg'), 2048);
  T.eq('2048 × 1536', await sizeOf(large.dataUrl), [2048, 1536]);
});

await T.test('RAW: the larger embedded JPEG, in either letter case; unknown RAW kinds give nothing', async () => {
  for (const name of ['shot.CR2', 'shot.nef']) {
    const out = await X.extractContent(at(name));
    T.eq(`${name} size`, await sizeOf(out.dataUrl), [768, 576]);
    T.eq(`${name} is the blue preview, not the red thumbnail`, await colourAt(out.dataUrl, 384, 288), 'blue');
  }
  T.eq('x3f', await X.extractContent(at('shot.x3f')), { text: '' });
});

await T.test('RAW: a preview carrying an EXIF thumbnail in its header comes back whole', async () => {
  const out = await X.extractContent(at('thumbed.ARW'));
  T.eq('size of the preview, not of the thumbnail', await sizeOf(out.dataUrl), [768, 576]);
  T.eq('the blue preview', await colourAt(out.dataUrl, 384, 288), 'blue');
});

await T.test('a GBK text file and a video capture date, read in the web view', async () => {
  T.eq('GBK text', (await X.extractContent(at('gbk.txt'))).text, '年度报告：杭州西湖，龙井问茶');
  const D = await T.load('batch/dates');
  const date = await D.resolveFileDate(at('dated.mov'));
  T.eq('QuickTime creation date', date && date.toISOString(), '2023-05-01T02:00:00.000Z');
});

await T.test('CR3 with orientation 6 turns the preview upright', async () => {
  const out = await X.extractContent(at('turned.cr3'));
  T.eq('portrait 512 × 768', await sizeOf(out.dataUrl), [512, 768]);
  // The source fades white (top) to black (bottom); turned clockwise, the right is white.
  const img = await decode(out.dataUrl);
  const c = document.createElement('canvas');
  c.width = img.naturalWidth; c.height = img.naturalHeight;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  const left = g.getImageData(5, 384, 1, 1).data[0];
  const right = g.getImageData(506, 384, 1, 1).data[0];
  T.check('dark on the left, light on the right', left < 60 && right > 200, `left ${left}, right ${right}`);
});

await T.test('TIFF and AVIF: decoded by the shell, or through the embedded JPEG', async () => {
  const avif = await X.extractContent(at('flat.avif'));
  T.check('AVIF is a JPEG', String(avif.dataUrl).startsWith('data:image/jpeg'), String(avif.dataUrl).slice(0, 30));
  T.eq('AVIF 300 × 200, not enlarged', avif.dataUrl && (await sizeOf(avif.dataUrl)), [300, 200]);
  const tiff = await X.extractContent(at('flat.tif'));
  T.check('TIFF is a JPEG', String(tiff.dataUrl).startsWith('data:image/jpeg'), String(tiff.dataUrl).slice(0, 30));
  T.eq('TIFF 300 × 200, not enlarged', tiff.dataUrl && (await sizeOf(tiff.dataUrl)), [300, 200]);
  T.eq('TIFF colour', tiff.dataUrl && (await colourAt(tiff.dataUrl, 150, 100)), 'green');
  const fallback = await X.extractContent(at('fallback.tif'));
  T.eq('embedded JPEG of an undecodable TIFF', fallback.dataUrl && (await sizeOf(fallback.dataUrl)), [400, 300]);
  T.eq('its colour', fallback.dataUrl && (await colourAt(fallback.dataUrl, 200, 150)), 'green');
});

await T.test('TIFF through the shell\'s decoder: upright and scaled', async () => {
  const turned = await X.extractContent(at('turned.tif'));
  T.eq('orientation 6 gives a portrait', turned.dataUrl && (await sizeOf(turned.dataUrl)), [200, 300]);
  T.eq('the stored left edge on top', turned.dataUrl && (await colourAt(turned.dataUrl, 100, 20)), 'red');
  T.eq('the stored right edge below', turned.dataUrl && (await colourAt(turned.dataUrl, 100, 280)), 'blue');
  const big = await X.extractContent(at('big.tiff'));
  T.eq('1600 × 1200 fitted to 768 × 576', big.dataUrl && (await sizeOf(big.dataUrl)), [768, 576]);
  T.eq('its colour', big.dataUrl && (await colourAt(big.dataUrl, 384, 288)), 'blue');
  const face = await X.extractContent(at('big.tiff'), 2048);
  T.eq('maxSide 2048: full size, never enlarged', face.dataUrl && (await sizeOf(face.dataUrl)), [1600, 1200]);

  const IMG = await T.load('shell/image');
  const rgba = await IMG.readImageRgba(at('flat.tif'), 100);
  T.eq('raw pixels fitted to 100', [rgba.width, rgba.height, rgba.data.length], [100, 67, 100 * 67 * 4]);
  let error = '';
  try {
    await IMG.readImageRgba(at('notes.txt'));
  } catch (e) {
    error = String(e);
  }
  T.check('a text file is no picture', error.startsWith('无法解码图片：'), error);
  const jpeg = await IMG.readImageJpeg(at('big.tiff'), 100, 0.8);
  T.eq('encoded and fitted to 100', [jpeg.width, jpeg.height, jpeg.sourceWidth, jpeg.bytes[0], jpeg.bytes[1]], [100, 75, 1600, 0xff, 0xd8]);
  error = '';
  try {
    await IMG.readImageJpeg(at('notes.txt'), 100, 0.8);
  } catch (e) {
    error = String(e);
  }
  T.check('a text file is no JPEG either', error.startsWith('无法解码图片：'), error);
});

await T.test('HEIC through the shell\'s decoder', async () => {
  const out = await X.extractContent(at('photo.heic'));
  T.check('JPEG', String(out.dataUrl).startsWith('data:image/jpeg'), String(out.dataUrl).slice(0, 30));
  T.eq('640 × 480', await sizeOf(out.dataUrl), [640, 480]);
  const half = await X.extractContent(at('photo.heic'), 320);
  T.eq('320 × 240 at maxSide 320', await sizeOf(half.dataUrl), [320, 240]);
  let error = '';
  try {
    await X.extractContent(at('notes.txt').replace('notes.txt', 'small.png').replace('.png', '.heic'));
  } catch (e) {
    error = String(e);
  }
  T.check('a missing HEIC file rejects', error !== '', error);
});

await T.test('video frames at the right moments', async () => {
  const two = await X.extractVideoStrip(at('clip2.mp4'));
  T.eq('2 s clip: one frame', await sizeOf(two.dataUrl), [160, 120]);
  T.eq('taken at 1.0 s', await colourAt(two.dataUrl, 80, 60), 'red');

  const hundred = await X.extractVideoStrip(at('clip100.mp4'));
  T.eq('100 s clip: three frames with two gaps', await sizeOf(hundred.dataUrl), [160 * 3 + 12, 120]);
  T.eq('12 s', await colourAt(hundred.dataUrl, 80, 60), 'red');
  T.eq('50 s', await colourAt(hundred.dataUrl, 166 + 80, 60), 'green');
  T.eq('88 s', await colourAt(hundred.dataUrl, 332 + 80, 60), 'blue');
  T.eq('gap colour', await colourAt(hundred.dataUrl, 163, 60), 'dark');

  const middle = await X.extractContent(at('clip100.mp4'));
  T.eq('extractContent: one frame at 50 s', await colourAt(middle.dataUrl, 80, 60), 'green');
  T.eq('its text', middle.text, '');

  const zero = await X.extractVideoStrip(at('zerodur.mp4'));
  T.eq('header duration 0: one frame', await sizeOf(zero.dataUrl), [160, 120]);
  T.eq('taken at 0.1 s', await colourAt(zero.dataUrl, 80, 60), 'red');

  for (const name of ['nodur.mp4', 'nodur.webm', 'nodur.mts']) {
    const v = document.createElement('video');
    v.muted = true;
    const blob = new Blob([await SFS.readFile(at(name))]);
    v.src = URL.createObjectURL(blob);
    await new Promise((r) => { v.onloadedmetadata = r; v.onerror = r; });
    T.note(`${name} duration`, String(v.duration));
    const unknown = !Number.isFinite(v.duration) || v.duration === 0;
    v.removeAttribute('src'); v.load();
    const out = await X.extractVideoStrip(at(name));
    T.eq(`${name}: one frame`, await sizeOf(out.dataUrl), [160, 120]);
    if (name === 'nodur.mts') T.check('nodur.mts: the web view knows no duration', unknown);
    if (unknown) T.eq(`${name}: unknown duration, frame at 0.1 s`, await colourAt(out.dataUrl, 80, 60), 'red');
  }
});

await T.test('an HD frame from the shell looks like the web view\'s own drawing of it', async () => {
  const M = await T.load('extract/mp4Frames');
  const opened = await M.openMp4(at('pattern.mp4'), X.shellFiles);
  T.check('decoded with WebCodecs', !!opened);
  if (!opened) return;
  const frame = await M.decodeFrameAt(opened.handle, opened.track, 0.5);
  const drawn = X.drawVideoFrame(frame, frame.displayWidth, frame.displayHeight, 0);
  frame.close();
  await opened.handle.close();
  const ours = (await X.extractContent(at('pattern.mp4'))).dataUrl;
  const pixels = async (url) => {
    const img = await decode(url);
    const c = document.createElement('canvas');
    c.width = img.naturalWidth; c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return g.getImageData(0, 0, c.width, c.height).data;
  };
  T.eq('768 × 432', await sizeOf(ours), [768, 432]);
  const [a, b] = [await pixels(drawn), await pixels(ours)];
  let diff = 0;
  for (let i = 0; i < a.length; i++) if (i % 4 !== 3) diff += Math.abs(a[i] - b[i]);
  const mean = diff / (a.length * 0.75);
  T.note('mean difference to the canvas drawing', mean.toFixed(2));
  T.check('same picture', mean < 8, String(mean));
});

await T.test('a portrait phone clip gives upright frames', async () => {
  const one = await X.extractContent(at('portrait.mp4'));
  T.eq('frame 180 × 320', await sizeOf(one.dataUrl), [180, 320]);
  const strip = await X.extractVideoStrip(at('portrait.mp4'));
  const [w, h] = await sizeOf(strip.dataUrl);
  T.check('strip frame taller than wide', h > w, `${w} × ${h}`);
});

await T.test('video errors reject with their message', async () => {
  let error = '';
  try {
    await X.extractContent(at('notes.txt').replace('notes.txt', 'missing.mp4'));
  } catch (e) {
    error = String(e && e.message ? e.message : e);
  }
  T.check('a missing video rejects with the shell\'s words', error !== '' && error !== 'resolved', error);
});

await T.test('strip composition scales every frame to the smallest height', async () => {
  const frame = (w, h, colour) => {
    const c = document.createElement('canvas');
    c.width = w; c.height = h;
    const g = c.getContext('2d');
    g.fillStyle = colour; g.fillRect(0, 0, w, h);
    return c;
  };
  const strip = X.composeStrip([frame(200, 100, '#f00'), frame(100, 200, '#0f0'), frame(400, 200, '#00f')]);
  T.eq('width 200 + 50 + 200 + 2 gaps, height 100', await sizeOf(strip), [200 + 50 + 200 + 12, 100]);
  T.eq('third frame', await colourAt(strip, 200 + 6 + 50 + 6 + 100, 50), 'blue');
});

await T.test('document text', async () => {
  T.eq('HTML', (await X.extractContent(at('page.html'))).text, 'A B & C');
  T.eq('UTF-8 with BOM', (await X.extractContent(at('notes.txt'))).text, '会议纪要：第一季度预算');
  const log = (await X.extractContent(at('big.LOG'))).text;
  T.eq('LOG cut to 12,000', log.length, 12000);
  T.eq('doc gives nothing', await X.extractContent(at('old.doc')), { text: '' });
  T.eq('PDF: one line per page', (await X.extractContent(at('three.pdf'))).text,
    'Page1 alpha Page1 beta\nPage2 alpha Page2 beta\nPage3 alpha Page3 beta\n');
  const cjk = (await X.extractContent(at('cjk.pdf'))).text;
  T.eq('Chinese PDF in a predefined CJK encoding', cjk.replace(/\s/g, ''), '灵序坊年度报告');
  const docx = (await X.extractContent(at('plan.docx'))).text;
  T.check('DOCX text', docx.includes('项目计划书') && docx.includes('Second paragraph'), JSON.stringify(docx));
  let error = '';
  try {
    await X.extractContent(at('small.png').replace('small.png', 'missing.txt'));
  } catch (e) {
    error = String(e);
  }
  T.check('a missing text file rejects', error !== '', error);
  T.check('pdf.js worker served under /assets/', /^\/assets\/pdf\.worker[^/]*\.mjs$/.test(X.PDF_WORKER_URL), X.PDF_WORKER_URL);
  T.eq('and answers', (await fetch(X.PDF_WORKER_URL)).status, 200);
});

await T.test('documents are read only as far as naming reads them', async () => {
  const docx = (await X.extractContent(at('huge.docx'))).text;
  T.eq('DOCX inflating to 70 MiB: its first 64,000 characters', [docx.length, docx.slice(0, 8)], [64000, '年度报告 第一段']);
  let error = '';
  try {
    await X.extractContent(at('huge.pdf'));
  } catch (e) {
    error = e instanceof Error ? e.message : String(e);
  }
  T.eq('PDF whose stream inflates to 70 MiB is refused', error, '文档内容过大，无法读取');
  const pdf = (await X.extractContent(at('long.pdf'))).text;
  T.eq('200-page PDF: 64,000 characters from its first page', [pdf.length, pdf.slice(0, 15)], [64000, 'Page0001 line00']);
  T.check('and not its later pages', !pdf.includes('Page0100'), pdf.slice(-80));
});

await T.test('the file service\'s bytes go to the pdf.js worker and stay the caller\'s', async () => {
  T.check('read through the web extension', !!window.__SORVIO_FAST__);
  const pdf = await SFS.readFile(at('three.pdf'));
  const pdfLength = pdf.length;
  const pdfHead = Array.from(pdf.subarray(0, 8));
  T.eq('PDF text', await X.pdfText(pdf), 'Page1 alpha Page1 beta\nPage2 alpha Page2 beta\nPage3 alpha Page3 beta\n');
  T.eq('PDF bytes kept', [pdf.length, Array.from(pdf.subarray(0, 8))], [pdfLength, pdfHead]);
  T.eq('and read again', await X.pdfText(pdf), 'Page1 alpha Page1 beta\nPage2 alpha Page2 beta\nPage3 alpha Page3 beta\n');
});

await T.test('GPS from EXIF', async () => {
  const gps = await X.readExifGps(at('gps.jpg'));
  T.check('22.5431, 113.9345', !!gps && Math.abs(gps.lat - 22.5431) < 1e-4 && Math.abs(gps.lon - 113.9345) < 1e-4, JSON.stringify(gps));
  T.eq('no GPS', await X.readExifGps(at('small.png')), null);
  T.eq('missing file', await X.readExifGps(at('nothing.jpg')), null);
});

await T.test('a picture claiming 30000 × 30000 fails its preview and is decoded nowhere', async () => {
  const failure = async (make) => {
    try {
      await make();
      return 'resolved';
    } catch (e) {
      return String(e && e.message ? e.message : e);
    }
  };
  const said = '无法解码图片：图片尺寸过大（30000×30000）';
  T.eq('preview', await failure(() => X.extractContent(at('claims.jpg'))), said);
  T.eq('face scan size', await failure(() => X.extractContent(at('claims.jpg'), 2048)), said);
  T.eq('pixels for the naming run', await failure(() => X.photoPreviewOrPixels(at('claims.jpg'), 768)), said);
});

await T.done();
