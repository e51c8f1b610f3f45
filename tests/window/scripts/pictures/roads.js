// Every road by which the page decodes a picture, tried on each small file of
// tests/support/make_claiming_pictures.py (and first on a real photo, which
// also loads the face networks). Between files the page waits for the test to
// note its memory: it leaves ".at-K" and waits for ".go-K", then leaves
// ".end-K" and waits for ".ack-K".
const T = window.__sorvioTest;
const X = await T.load('extract');
const AI = await T.load('ai/image');
const D = await T.load('faces/detect');
const P = await T.load('faces/people');
const O = await T.load('batch/orientation');
const SFS = await T.load('shell/fs');
const dir = HARNESS_ARG;
const manifest = JSON.parse(await SFS.readTextFile(`${dir}/manifest.json`));

const mark = async (name) => SFS.writeTextFile(`${dir}/${name}`, '');
const waitFor = (name) => until(name, () => SFS.exists(`${dir}/${name}`), 60000);
/** What a call came to: "ok:…" with a short account of its value, or the words it failed with. */
const outcome = async (make) => {
  try {
    const v = await make();
    return `ok:${typeof v === 'string' ? v.slice(0, 30) : v && typeof v === 'object' ? Object.keys(v).join(',') : String(v)}`;
  } catch (e) {
    return String(e && e.message ? e.message : e);
  }
};
const base64Of = (bytes) => {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
};

/**
 * A file that reads one way to a parse ahead of the decoder and another to
 * the decoder, one built to hold a decoder, or one just within or past the
 * budget: the shell's decoder decides, on every road.
 */
function checkHostile(name, r, { expect, kind }) {
  const ok = (v) => v.startsWith('ok:');
  const refused = (v) => /^无法解码(图片|视频)：/.test(v);
  for (const road of ['naming', 'faceSize', 'pixels']) {
    if (expect === 'ok') T.check(`${name}: ${road} previews`, ok(r[road]) && r[road] !== 'ok:', r[road]);
    else if (expect === 'any') T.check(`${name}: ${road} previews or is refused`, ok(r[road]) || refused(r[road]), r[road]);
    else T.eq(`${name}: ${road}`, r[road], expect);
  }
  // The face scan goes on past a file it cannot read.
  T.check(`${name}: face scan`, ok(r.faceScan), r.faceScan);
  // Its bytes as the page would hold them: made again by the shell, or refused in its words.
  if (kind === 'video' || expect === 'any') {
    T.check(`${name}: engine`, r.engine.startsWith('ok:data:image/jpeg') || refused(r.engine), r.engine);
  } else if (expect === 'ok') {
    T.check(`${name}: engine`, r.engine.startsWith('ok:data:image/jpeg'), r.engine);
    T.check(`${name}: cover`, r.cover.startsWith('ok:data:image/jpeg'), r.cover);
  } else {
    // At the size the engine's copy is made the shell may refuse it for its size instead.
    T.check(`${name}: engine`, refused(r.engine), r.engine);
    T.eq(`${name}: cover`, r.cover, 'ok:null');
    T.eq(`${name}: shrink`, r.shrink, 'ok:null');
  }
}

/** Every road, for one file: what each came to. */
async function roads(path) {
  const bytes = new Uint8Array((await SFS.readFile(path)).buffer);
  // The bytes as a preview or a backup would carry them, under a label not theirs.
  const url = `data:image/jpeg;base64,${base64Of(bytes)}`;
  return {
    naming: await outcome(() => X.extractContent(path)),
    faceSize: await outcome(() => X.extractContent(path, 2048)),
    pixels: await outcome(() => X.photoPreviewOrPixels(path, 768)),
    faceScan: await outcome(async () => (await D.detectAllFaces(path))?.faces.length ?? 'none'),
    orientation: await outcome(() => O.detectOrientation(path)),
    engine: await outcome(() => AI.engineReadableImage(url)),
    shrink: await outcome(() => AI.shrinkImage(url, 640)),
    facesOfPicture: await outcome(async () => (await D.detectFacesInImage(url))?.faces.length ?? 'none'),
    // A backup's cover as the shell makes it again before it is stored.
    cover: await outcome(() => P.shellCoverMaker(url)),
  };
}

const files = [['photo.jpg', 0, 0], ['icns-bytes.jpg', 0, 0], ...manifest.refused, ...manifest.hostile.map(([name]) => [name, 0, 0])];
const hostile = Object.fromEntries(manifest.hostile.map(([name, expect, kind]) => [name, { expect, kind }]));
const results = {};
for (let k = 0; k < files.length; k++) {
  const [name, w, h] = files[k];
  await mark(`.at-${k}`);
  await waitFor(`.go-${k}`);
  const t0 = performance.now();
  results[name] = await roads(`${dir}/${name}`);
  results[name].ms = Math.round(performance.now() - t0);
  await mark(`.end-${k}`);
  await waitFor(`.ack-${k}`);
  if (hostile[name]) {
    checkHostile(name, results[name], hostile[name]);
    continue;
  }
  if (!w) continue;
  const said = `无法解码图片：图片尺寸过大（${w}×${h}）`;
  const r = results[name];
  // The roads that read the file: refused with the size its bytes claim.
  for (const road of ['naming', 'faceSize', 'pixels']) T.eq(`${name}: ${road}`, r[road], said);
  // The face scan skips it and goes on; the orientation sort leaves it unsorted.
  T.eq(`${name}: face scan`, r.faceScan, 'ok:none');
  // Its bytes as a data URL: never sent to the engine, never a cover, never drawn.
  T.check(`${name}: engine`, r.engine.startsWith('无法解码图片：'), r.engine);
  T.eq(`${name}: shrink`, r.shrink, 'ok:null');
  // The shell decodes the bytes the page holds, and refuses them in its words.
  T.check(`${name}: faces of the picture`, r.facesOfPicture.startsWith('无法解码图片：'), r.facesOfPicture);
  T.eq(`${name}: cover`, r.cover, 'ok:null');
}
const photo = results['photo.jpg'];
T.check('the photo is previewed', photo.naming.startsWith('ok:') && photo.pixels.startsWith('ok:'), JSON.stringify(photo));
T.check('faces are found in the photo', /^ok:[1-9]/.test(photo.faceScan), photo.faceScan);
T.check('the photo goes to the engine as a JPEG', photo.engine.startsWith('ok:data:image/jpeg'), photo.engine);
T.check('the photo makes a cover', photo.cover.startsWith('ok:data:image/jpeg'), photo.cover);
const icns = results['icns-bytes.jpg'];
T.check('ICNS bytes named .jpg are previewed by the shell as a JPEG', icns.naming.startsWith('ok:'), icns.naming);
T.eq('ICNS bytes go to the engine only as the JPEG the shell made of them', icns.engine.startsWith('ok:data:image/jpeg'), icns.naming.startsWith('ok:'));
// Bytes that are no picture, under a picture's name: the shell says so, and
// that is the file's failure; never the bytes sent on as a JPEG.
await SFS.writeFile(`${dir}/not-a-picture.jpg`, new TextEncoder().encode('这不是图片，只是一段文字。'));
T.eq('text named .jpg is no picture', await outcome(() => X.extractContent(`${dir}/not-a-picture.jpg`)), '无法解码图片：不是可识别的图片格式');
// A small PNG named .tif: the shell reads the PNG it is.
const canvas = document.createElement('canvas');
canvas.width = 40;
canvas.height = 30;
const png = Uint8Array.from(atob(canvas.toDataURL('image/png').split(',')[1]), (c) => c.charCodeAt(0));
await SFS.writeFile(`${dir}/small-png.tif`, png);
const small = await X.extractContent(`${dir}/small-png.tif`);
T.check('a PNG named .tif is previewed as the shell\'s JPEG', String(small.dataUrl).startsWith('data:image/jpeg;base64,'), String(small.dataUrl).slice(0, 30));
T.note('roads', results);
await T.done();
