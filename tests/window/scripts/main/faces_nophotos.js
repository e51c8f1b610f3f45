// "识别人脸" on a batch without photos, clicked with the real mouse, says why nothing happens.
const status = () => text($('[data-testid=status-line]')) || '';

await step('a batch of documents: the button says there is no photo', async () => {
  control('选择文件夹').click();
  await chooseFolders([ARG.fixtures], 2);
  await until('rows', () => tableRows().length === 2);
  const button = await until('the button', () => control('识别人脸'));
  check('it can be clicked', !button.disabled);
  await realClick(button);
  await until('the answer', () => status() === '这批文件里没有能识别人脸的照片', 10000);
  eq('the line', status(), '这批文件里没有能识别人脸的照片');
});

await finish();
