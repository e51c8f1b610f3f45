// What the display server shows after the list is scrolled, searched and a
// detail opened is the page as it stands: the window redraws only what
// changed, so a part it missed would stay stale on screen. The page is read
// back from the server twice: as the interactions left it, and after one
// frame that redraws the whole window.
const list = () => $('[data-testid=row-list]');
const scrollList = async (steps, by) => {
  for (let i = 0; i < steps; i++) {
    list().scrollTop += by * ((i % 3) + 1);
    await frame();
  }
};
const calm = async () => {
  await new Promise((r) => setTimeout(r, 1000));
  await settled();
};
// The overlay scrollbars fade on their own clock: their strips are left out.
const scrollbarStrips = () => {
  const r = list().getBoundingClientRect();
  return [
    { x: Math.floor(r.right) - 14, y: Math.floor(r.top), w: 14, h: Math.ceil(r.height) },
    { x: window.innerWidth - 14, y: 0, w: 14, h: window.innerHeight },
  ];
};

await step('scroll, search, open a detail, scroll the page', async () => {
  await until('rows', () => tableRows().length > 5);
  await scrollList(40, 37);
  typeInto($('[data-testid=search]'), '西');
  await frame();
  await scrollList(20, 53);
  tableRows()[1].click();
  await until('detail', () => $('[data-testid=detail]'));
  typeInto($('[data-testid=search]'), '');
  await scrollList(25, 61);
  window.scrollTo(0, 120);
  await frame();
  check('the page scrolled under the header', window.scrollY > 0, window.scrollY);
});

await step('the screen, then the screen redrawn whole', async () => {
  await calm();
  report.left = `${ARG.dir}/screen-left.png`;
  const size = await B.invoke('harness_screen', { path: report.left });
  eq('the whole view was read', [size.width, size.height], [window.innerWidth, window.innerHeight]);
  report.skip = scrollbarStrips();
  document.documentElement.style.opacity = '0.999';
  await frame();
  await frame();
  document.documentElement.style.opacity = '';
  await calm();
  report.whole = `${ARG.dir}/screen-whole.png`;
  await B.invoke('harness_screen', { path: report.whole });
});

await finish();
