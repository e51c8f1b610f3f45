// Preview mode with seven sample rows (?preview=1&n=7, optionally ringdemo).
await step('seven rows', async () => {
  await until('rows', () => tableRows().length === 7);
  eq('row names', tableRows().map(rowName), [
    '001_IMG_20240912_8842.jpg', '002_未命名文档(3).pdf', '003_clip_2026_01.mp4', '004_scan001.png',
    '005_微信图片_202.png', '006_IMG_20240912_8842.jpg', '007_未命名文档(3).pdf',
  ]);
  eq('description', text($('[data-testid=table-desc]')), '共 7 个文件 · 已生成 5 个 · 新名字可以直接改');
  check('ready badge', text($('[data-testid=table-grid]')).includes('5/7 就绪'), text($('[data-testid=table-grid]')));
  {
    // The space before 就绪 is drawn, not only present in the text.
    const badge = $('[data-testid=ready-badge]');
    const figures = badge.querySelector('.tabular-nums').getBoundingClientRect();
    const word = document.createRange();
    const node = [...badge.childNodes].find((n) => n.nodeType === 3 && n.textContent.includes('就绪'));
    word.setStart(node, node.textContent.indexOf('就'));
    word.setEnd(node, node.textContent.indexOf('就') + 2);
    const gap = word.getBoundingClientRect().left - figures.right;
    check('ready badge spacing', gap >= 2, `gap ${gap}px`);
  }
  eq('header folder', text($('[data-testid=header-folder]')), 'C:/Users/照片库/待整理');
  eq('no empty state', $('[data-testid=empty-state]'), null);
});

await step('toolbar', async () => {
  const naming = control('继续生成 · 剩 2');
  check('naming label', !!naming, text($('[data-testid=toolbar]')));
  eq('naming tooltip', naming && naming.title, '只给还没生成的补名字，已生成好的不动');
  const states = {};
  for (const l of ['打开文件夹', '增加', '继续生成 · 剩 2', '应用新名称', '恢复原名', '批量替换', '识别人脸', '高级设置']) {
    const b = control(l);
    states[l] = b ? !b.disabled : 'missing';
  }
  eq('enabled states', states, {
    打开文件夹: true, 增加: true, '继续生成 · 剩 2': true, 应用新名称: true, 恢复原名: false, 批量替换: true, 识别人脸: true, 高级设置: true,
  });
  check('apply has the primary look', control('应用新名称').className.includes('bg-zinc-900'));
  check('naming button has the ordinary look', !naming.className.includes('bg-zinc-900'));
  eq('notes pill', text($('[data-testid=notes-pill]')), '＋ 本批补充说明');
});

await step('failed row', async () => {
  const row = tableRows()[4];
  check('error text next to the empty box', text(row).includes('生成失败'), text(row));
  eq('badge', text(row.querySelector('.col-span-1:last-child')), '失败');
  eq('empty box', row.querySelector('.col-span-6 input').value, '');
});

await step('rings', async () => {
  await settled();
  const rows = tableRows();
  report.rings = rows.map((r) => {
    const ring = r.querySelector('[data-ring]');
    return ring ? { mark: ring.dataset.ring, ...rect(ring) } : { mark: 'none', ...rect(r) };
  });
  report.rowRects = rows.map(rect);
});

await step('selection', async () => {
  const box = tableRows()[5].querySelector('input[type=checkbox]');
  box.click();
  await until('selection button', () => control('重新生成所选 · 1'));
  check('ticking does not open the detail', !$('[data-testid=detail]'));
  control('取消勾选').click();
  await until('selection cleared', () => !control('重新生成所选 · 1'));
  check('box unticked', !box.checked);
});

report.shot = await snap(ARG.shot || 'preview');
{
  const grid = $('[data-testid=table-grid]');
  const [table, detail] = [...grid.children].map(rect);
  report.wide = {
    sideBySide: Math.abs(table.y - detail.y) < 1 && detail.x > table.x + table.w,
    pageBottom: document.documentElement.scrollHeight,
  };
}

await step('search', async () => {
  const search = $('[data-testid=search]');
  typeInto(search, ' 006_img ');
  await until('one match', () => tableRows().length === 1);
  eq('matching row keeps its number', text(tableRows()[0].querySelector('.col-span-1 span.tabular-nums')), '6');
  eq('description with matches', text($('[data-testid=table-desc]')), '共 7 个文件 · 已生成 5 个 · 新名字可以直接改 · 匹配 1 个');
  typeInto(search, '西湖');
  await until('two matches', () => tableRows().length === 2);
  typeInto(search, '不存在的词');
  await until('no match', () => tableRows().length === 0);
  check('no-match message', text($('[data-testid=row-list]')) === '没有匹配「不存在的词」的文件', text($('[data-testid=row-list]')));
  typeInto(search, '   ');
  await until('all rows again', () => tableRows().length === 7);
  // Rows the search brings back show their rings at once, centred as before.
  await frame();
  const rings = tableRows().map((r) => [r, r.querySelector('[data-ring]')]).filter(([, g]) => g);
  const names = rings.map(([, g]) => getComputedStyle(g).animationName);
  check('rings back without popping again', rings.length > 0 && names.every((n) => n === 'none'), names);
  const off = rings.map(([r, g]) => {
    const a = r.getBoundingClientRect();
    const b = g.getBoundingClientRect();
    return Math.abs((a.top + a.bottom) / 2 - (b.top + b.bottom) / 2);
  });
  check('rings centred on their rows', off.every((d) => d < 1.5), off);
});

await step('detail panel', async () => {
  tableRows()[0].click();
  await until('detail', () => $('[data-testid=detail]'));
  const d = text($('[data-testid=detail]'));
  check('detail shows name, final name, summary', d.includes('2024-09-12_杭州西湖日落') && d.includes('→ 2024-09-12_杭州西湖日落.jpg') && d.includes('内容描述'), d);
  tableRows()[0].click();
  await until('detail emptied', () => !$('[data-testid=detail]'));
  tableRows()[4].click();
  await until('failed detail', () => $('[data-testid=detail]'));
  check('failure box', text($('[data-testid=detail]')).includes('生成失败：未知原因'), text($('[data-testid=detail]')));
});

await step('name editing', async () => {
  const input = tableRows()[1].querySelector('.col-span-6 input');
  input.focus();
  typeInto(input, '季度复盘');
  await until('final name follows', () => text(tableRows()[1]).includes('→ 季度复盘.pdf'));
  input.blur();
});

await finish();
