import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { DetailPanel } from './DetailPanel';
import type { FileItem } from '../batch/types';
import type { DetailPicture } from './useTable';

const item: FileItem = { path: '/相册/动图.gif', name: '动图.gif', ext: 'gif', suggested: '', summary: '', gps: '', status: 'error', error: '无法解码图片：图片尺寸过大（23000×23000）' };
const html = (preview: DetailPicture | null) => renderToStaticMarkup(<DetailPanel item={item} finalName="" preview={preview} />);

describe('the detail panel shows a picture, or says why there is none', () => {
  it.each<[string, DetailPicture | null, string | null, boolean]>([
    ['a preview', { path: item.path, url: 'data:image/jpeg;base64,/9j/' }, null, true],
    ['a refusal for size, in words', { path: item.path, url: '', why: '无法解码图片：图片尺寸过大（23000×23000）' }, '无法解码图片：图片尺寸过大（23000×23000）', false],
    ['nothing yet (or a document)', null, null, false],
  ])('%s', (_name, preview, words, image) => {
    const markup = html(preview);
    expect(markup.includes('data-testid="detail-preview"')).toBe(image);
    const said = /data-testid="detail-preview-error"[^>]*>([^<]*)</.exec(markup)?.[1] ?? null;
    expect(said).toBe(words);
  });
});
