// The empty window, the feedback dialog, a real drop through the window's drag
// handlers, and the detail panel of a dropped photo. ARG.fixtures: a folder.
const headerBlur = () => {
  const style = getComputedStyle(document.querySelector('header'));
  return style.backdropFilter ?? style.webkitBackdropFilter;
};

await step('empty state', async () => {
  const empty = await until('empty state', () => $('[data-testid=empty-state]'));
  const t = text(empty);
  for (const s of ['文件名太乱？让 AI 帮你改清楚', 'AI 会读懂文件内容（文档 / 图片 / 视频），自动改成清楚、好找的名字。',
    '也可以直接把照片、视频或整个文件夹拖进窗口', '可以一次选多个文件夹（按住 Ctrl 多选），一起改名',
    'AI 读懂内容', '人脸识别分类', '本地运行', '模型跑在你自己电脑上，文件内容绝不外上传'])
    check(`empty state shows ${s}`, t.includes(s), t);
  check('no recent folders on a first run', !t.includes('最近整理过'));
  const choose = control('选择文件夹');
  check('choose button enabled', choose && !choose.disabled);
  eq('no work area', $('[data-testid=work-area]'), null);
  eq('no table', $('[data-testid=table-grid]'), null);
  eq('footer', [...document.querySelector('footer').children].map(text), ['灵序坊 Sorvio v0.0.108', '·', '意见反馈']);
  eq('nothing under the header to blur', headerBlur(), 'none');
  report.headline = rect($$('h1').find((h) => text(h) === '文件名太乱？让 AI 帮你改清楚'));
  await snap('empty');
});

await step('feedback dialog', async () => {
  control('意见反馈').click();
  const dlg = await until('dialog', () => $('[data-testid=feedback-dialog]'));
  const t = text(dlg);
  check('intro', t.includes('遇到问题、想要什么功能，都可以直接说。软件本地运行，反馈只发你写的内容。'), t);
  const mail = $('[data-testid=feedback-mail]');
  const body = () => decodeURIComponent(new URL(mail.href).searchParams.get('body') ?? '');
  const params = () => new URLSearchParams(mail.href.slice(mail.href.indexOf('?') + 1));
  eq('mail subject', params().get('subject'), '灵序坊反馈');
  eq('empty body', params().get('body'), '（请在这里写下你的反馈）');
  check('address shown', /或发到 \S+@\S+/.test(t), t);
  const area = dlg.querySelector('textarea');
  eq('placeholder', area.placeholder, '例如：批量替换的撤销很好用，希望再加一个「按文件夹批量命名」…');
  typeInto(area, 'A&B=1?\n第二行 #2');
  await until('typed', () => params().get('body') === 'A&B=1?\n第二行 #2');
  void body;
  control('复制内容', dlg).click();
  await until('copied', () => control('已复制', dlg));
  report.feedbackCard = rect(dlg.firstElementChild);
  await snap('feedback');
  typeInto(area, 'A&B=1?\n第二行 #2!');
  await until('copy again', () => control('复制内容', dlg));
  dlg.firstElementChild.click();
  check('a click inside keeps it open', !!$('[data-testid=feedback-dialog]'));
  dlg.click();
  await until('closed by the backdrop', () => !$('[data-testid=feedback-dialog]'));
  control('意见反馈').click();
  const again = await until('reopened', () => $('[data-testid=feedback-dialog]'));
  eq('text kept', again.querySelector('textarea').value, 'A&B=1?\n第二行 #2!');
  again.querySelector('button[title=关闭]').click();
  await until('closed by ×', () => !$('[data-testid=feedback-dialog]'));
});

const folder = ARG.fixtures;
const uri = `file://${folder.split('/').map(encodeURIComponent).join('/')}\r\n`;

await step('drop overlay', async () => {
  await B.invoke('harness_drag', { steps: [{ type: 'data', uriList: uri }, { type: 'motion' }] });
  const overlay = await until('overlay', () => $('[data-testid=drop-overlay]'));
  const t = text(overlay);
  check('overlay texts', t.includes('松开鼠标，立即开始智能命名') && t.includes('支持照片 / 视频 / 整个文件夹，本地处理不上传'), t);
  eq('pointer passes through', getComputedStyle(overlay).pointerEvents, 'none');
  await snap('drag');
  await B.invoke('harness_drag', { steps: [{ type: 'leave' }] });
  await until('overlay hidden after leaving', () => !$('[data-testid=drop-overlay]'));
  check('leaving loads nothing', !!$('[data-testid=empty-state]'));
});

await step('drop', async () => {
  await B.invoke('harness_drag', { steps: [{ type: 'data', uriList: uri }, { type: 'motion' }] });
  await until('overlay', () => $('[data-testid=drop-overlay]'));
  await B.invoke('harness_drag', { steps: [{ type: 'leave' }, { type: 'drop' }] });
  await until('rows', () => tableRows().length === 3);
  check('overlay gone', !$('[data-testid=drop-overlay]'));
  eq('status', text($('[data-testid=status-line]')), '拖入 3 个文件（含 1 个文件夹） · 现在共 3 个 · 点击「智能命名」开始');
  eq('header folder', text($('[data-testid=header-folder]')), folder);
  const sub = tableRows().find((r) => rowName(r) === 'notes.txt');
  check('sub-folder line', sub && text(sub).includes('在 docs/ 里'), sub && text(sub));
  const naming = control('智能命名');
  check('naming button reads 智能命名 with the primary look', naming && naming.className.includes('bg-zinc-900'));
  check('apply disabled without names', control('应用新名称').disabled);
});

await step('detail panel with a photo', async () => {
  // The engine check (2 s after the start) adds its bar above the table: measure after it, not across it.
  await until('engine bar', () => /还差一步：下载 AI 模型|本地 AI 没启动/.test(text(document.body)));
  const photo = tableRows().find((r) => rowName(r) === 'photo.jpg');
  photo.click();
  const img = await until('preview', () => {
    const i = $('[data-testid=detail-preview]');
    return i && i.complete && i.naturalWidth > 0 ? i : null;
  });
  eq('preview is a data URL', img.src.slice(0, 11), 'data:image/');
  const d = text($('[data-testid=detail]'));
  check('no suggested name: file name as title', d.startsWith('photo.jpg') && d.includes('原文件 photo.jpg') && d.includes('JPG'), d);
  // The engine bar (no model on a first run) can push the panel below the fold.
  img.scrollIntoView({ block: 'center' });
  // Painting decodes a picture off the main thread: the shot waits until it can be drawn.
  await img.decode();
  check('the page scrolled under the header', window.scrollY > 0, window.scrollY);
  await until('the header blurs what passes under it', () => headerBlur() === 'blur(8px)');
  report.preview = rect(img);
  await snap('detail');
  photo.click();
  await until('detail emptied', () => !$('[data-testid=detail]'));
  // The file is gone from its place: only the window's cache can show it again.
  await B.invoke('plugin:fs|rename', { from: `${folder}/photo.jpg`, to: `${folder}/moved.jpg` });
  // Seen the moment the panel enters the page, before any paint: a cached
  // picture comes with it, not one render later.
  const withPicture = new Promise((resolve) => {
    const mo = new MutationObserver(() => {
      const d = $('[data-testid=detail]');
      if (!d) return;
      mo.disconnect();
      resolve(!!d.querySelector('[data-testid=detail-preview]'));
    });
    mo.observe(document.body, { childList: true, subtree: true });
  });
  photo.click();
  check('the cached picture enters with the panel', await withPicture);
  await until('cached preview', () => $('[data-testid=detail-preview]'));
  tableRows().find((r) => rowName(r) === 'a.txt').click();
  await until('a text file shows no picture', () => $('[data-testid=detail]') && text($('[data-testid=detail]')).startsWith('a.txt'));
  check('no picture for a text file', !$('[data-testid=detail-preview]'));
});

await finish();
