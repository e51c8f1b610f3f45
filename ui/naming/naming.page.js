// The naming run over a folder of real files in the real web view: previews,
// video strips, document text, EXIF dates and GPS go through the real readers;
// the AI service is a stand-in answering the page's own requests to Ollama.
const T = window.__sorvioTest;
const B = await T.load('batch');
const N = await T.load('naming');
const { OLLAMA_BASE_URL } = await T.load('ai/hosts');
const SFS = await T.load('shell/fs');
const dir = `${HARNESS_ARG}/batch`;

// The stand-in service: the answer names the file the instruction quotes.
const answers = {
  'IMG_0001.jpg': ['黄昏蓝天渐变', '傍晚的天空从浅蓝渐变到深蓝，没有人。'],
  '西湖公园_20240501_01.jpg': ['绿白渐变草坪', '绿色渐变到白色。'],
  '西湖公园_20240501_02.jpg': ['白绿渐变湖岸', '白色与绿色过渡。'],
  'IMG_0003.jpg': ['橙色竖幅渐变', '橙色到白色的竖幅画面。'],
  'IMG_1.HEIC': ['橙紫晚霞', '橙色与紫色交织的天空。'],
  'DSC_2.CR2': ['蓝色幕布', '一整块蓝色幕布。'],
  'clip.mp4': ['彩色测试图卡讲解', '先是彩色图卡，接着色块移动，最后停在图卡上。'],
  'report.pdf': ['季度复盘报告', '一页英文季度复盘。'],
  '计划.docx': ['项目计划书', '项目计划与第二季度里程碑。'],
};
const requests = [];
const realFetch = window.fetch.bind(window);
window.fetch = async (input, init) => {
  const url = typeof input === 'string' ? input : input.url;
  if (url === `${OLLAMA_BASE_URL}/api/tags`) return new Response('{"models":[]}', { status: 200 });
  if (url === `${OLLAMA_BASE_URL}/api/chat`) {
    const body = JSON.parse(init.body);
    const m = body.messages[0];
    requests.push(m);
    const file = /原文件名(?:是)?「([^」]+)」/.exec(m.content)?.[1] ?? '';
    const [name, summary] = answers[file] ?? ['', ''];
    return new Response(JSON.stringify({ message: { role: 'assistant', content: `文件名：${name}\n内容描述：${summary}` } }), { status: 200 });
  }
  return realFetch(input, init);
};

const imageSize = (base64) =>
  new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
    img.onerror = () => reject(new Error('undecodable image'));
    img.src = `data:image/jpeg;base64,${base64}`;
  });
const requestFor = (file) => requests.find((m) => m.content.includes(`原文件名是「${file}」`) || m.content.includes(`原文件名「${file}」`));

await T.test('a folder of real files is named in one run', async () => {
  const seeds = (await B.walkFolder(dir)).sort((a, b) => (a.name < b.name ? -1 : 1));
  B.pairFiles(seeds);
  let items = seeds.map(B.rowFromSeed);
  const w = { statuses: [], progress: [], calls: [], points: [] };
  const ctx = {
    itemsRef: { get current() { return items; } },
    setItems: (update) => (items = update(items)),
    aiSettings: { provider: 'ollama', model: '' },
    stylePref: { presetId: 'default', text: '' },
    batchBackground: '',
    mainPerson: '',
    faceScanRunningRef: { current: false },
    runningRef: { current: false },
    isPreviewMode: false,
    setStatusText: (t) => w.statuses.push(t),
    setGeneratingIdx() {},
    setGenerateProgress: (p) => w.progress.push(p),
    setLastEngineInfo() {},
    setEngineStatus() {},
    setEngineMessage() {},
    clearReplaceState() {},
    services: {
      // No geocoding service here: the point read from the file is what counts.
      placeWords: async (point) => {
        w.points.push(point);
        return { region: '杭州西湖', landmark: '' };
      },
      analyzeFile: async (path, ...rest) => {
        w.calls.push({ path, timeWord: rest[5], placeWord: rest[6] });
        // A file removed while the run is under way.
        if (w.calls.length === 1) await SFS.remove(`${dir}/gone.jpg`);
        return N.analyzeFile(path, ...rest);
      },
    },
  };
  const t0 = performance.now();
  await N.startNaming(ctx);
  T.note('run over the folder (ms)', Math.round(performance.now() - t0));

  const row = (name) => items.find((r) => r.name === name);
  for (const [file, [name]] of Object.entries(answers)) {
    T.eq(`${file} named`, [row(file).status, row(file).suggested], ['done', name]);
  }
  const gone = row('gone.jpg');
  T.note('error of the removed file', gone.error);
  T.check('the removed file fails in its own row', gone.status === 'error' && /失败|无法/.test(gone.error ?? ''), JSON.stringify(gone));
  T.eq('HEIC partner', [row('IMG_1.MOV').status, row('IMG_1.MOV').suggested], ['done', '橙紫晚霞']);
  T.eq('RAW partner', [row('DSC_2.jpg').status, row('DSC_2.jpg').suggested], ['done', '蓝色幕布']);
  T.eq('partners are not analysed', w.calls.map((c) => c.path.slice(dir.length + 1)).filter((n) => n === 'IMG_1.MOV' || n === 'DSC_2.jpg'), []);

  T.eq('EXIF date and time word', [row('IMG_0001.jpg').date, w.calls.find((c) => c.path.endsWith('IMG_0001.jpg')).timeWord], ['2024-05-01', '黄昏']);
  T.check('GPS read from the file', w.points.length === 1 && Math.abs(w.points[0].lat - 30.25) < 1e-6 && Math.abs(w.points[0].lon - 120.15) < 1e-6, JSON.stringify(w.points));
  T.eq('region of the GPS photo', row('IMG_0001.jpg').gps, '杭州西湖');
  T.eq('batch place for a photo of that day', w.calls.find((c) => c.path.endsWith('IMG_0003.jpg')).placeWord, '西湖公园');

  const photo = requestFor('IMG_0001.jpg');
  const [pw, ph] = await imageSize(photo.images[0]);
  T.check('photo preview fitted within 768', Math.max(pw, ph) === 768 && pw > ph, `${pw}x${ph}`);
  const video = requestFor('clip.mp4');
  const [vw, vh] = await imageSize(video.images[0]);
  T.check('video strip of three frames side by side', vw > 2 * vh, `${vw}x${vh}`);
  T.check('video instruction', video.content.includes('这是一个【视频文件】：原文件名「clip.mp4」'), video.content.slice(0, 80));
  const raw = requestFor('DSC_2.CR2');
  T.check('RAW preview from its embedded JPEG', raw.images.length === 1 && (await imageSize(raw.images[0]))[0] === 768, '');
  const pdf = requestFor('report.pdf');
  T.check('PDF text part, no image', pdf.images.length === 0 && pdf.content.includes('文件文本内容：\nQuarterly review alpha'), pdf.content.slice(-80));
  const docx = requestFor('计划.docx');
  T.check('DOCX text part', docx.images.length === 0 && docx.content.includes('文件文本内容：\n项目计划书'), docx.content.slice(-80));

  T.eq('final progress cleared', w.progress.at(-1), null);
  T.eq('progress total', w.progress[0], { done: 0, total: items.length, ok: 0, fail: 0 });
  T.check('status line', /^完成 \d+ 个，1 个失败（原因：.+）$/.test(w.statuses.at(-1)), w.statuses.at(-1));
});
await T.done();
