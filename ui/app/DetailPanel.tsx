import { memo, useState } from 'react';
import { Icon, SectionCard } from '../components';
import type { FileItem } from '../batch/types';
import type { DetailPicture } from './useTable';
import { readablePath } from '../common/paths';

export interface DetailPanelProps {
  item: FileItem | null;
  finalName: string;
  preview: DetailPicture | null;
}

/** What the panel says when a picture could not be shown. */
export const MSG_PREVIEW_BROKEN = '无法显示预览：图片无法解码';

/** The preview, or in words why there is none (never a broken-image glyph). */
function Picture({ preview }: { preview: DetailPicture }) {
  const [broken, setBroken] = useState('');
  const why = preview.why || (broken === preview.url ? MSG_PREVIEW_BROKEN : '');
  if (why) {
    return (
      <p data-testid="detail-preview-error" className="rounded-lg border border-zinc-100 bg-zinc-50 px-3 py-6 text-center text-xs text-zinc-500">
        {why}
      </p>
    );
  }
  return (
    <img
      data-testid="detail-preview"
      src={preview.url}
      alt=""
      onError={() => setBroken(preview.url)}
      className="max-h-[min(46vh,520px)] w-full rounded-lg border border-zinc-100 bg-zinc-50 object-contain"
    />
  );
}

// Memoised: a search keystroke or a progress event redraws the window, not this panel.
export const DetailPanel = memo(function DetailPanel({ item, finalName, preview }: DetailPanelProps) {
  return (
    <SectionCard
      title="文件详情"
      desc="点击左侧任意文件查看"
      className="min-w-0 lg:sticky lg:top-[72px] lg:max-h-full lg:overflow-y-auto"
    >
      {item ? (
        <div data-testid="detail" className="flex flex-col gap-4">
          {preview && (preview.url || preview.why) ? <Picture preview={preview} /> : null}
          <div>
            <p className="break-all text-[15px] font-medium text-zinc-800">{item.suggested || item.name}</p>
            {item.suggested ? (
              <p className="mt-1 break-all font-mono text-[11px] text-zinc-400">
                → {finalName}.{item.ext}
              </p>
            ) : null}
            <p className="mt-1 break-all text-[11px] text-zinc-400" title={readablePath(item.path)}>
              原文件 {item.name}
            </p>
          </div>
          <div className="flex flex-wrap gap-1.5 text-[11px]">
            <span className="rounded-full bg-zinc-100 px-2 py-0.5 text-zinc-500">{item.ext.toUpperCase()}</span>
            {item.date ? (
              <span className="inline-flex items-center gap-1 rounded-full bg-zinc-100 px-2 py-0.5 text-zinc-500">
                <Icon name="calendar" className="h-3 w-3" />
                {item.date}
              </span>
            ) : null}
            {item.gps ? (
              <span className="inline-flex items-center gap-1 rounded-full bg-violet-50 px-2 py-0.5 text-violet-600" title={item.gps}>
                <Icon name="pin" className="h-3 w-3 shrink-0" />
                <span className="max-w-[220px] truncate">{item.gps}</span>
              </span>
            ) : null}
          </div>
          {item.status === 'error' ? (
            <div className="rounded-lg bg-rose-50 px-3 py-2 text-xs text-rose-600">生成失败：{item.error || '未知原因'}</div>
          ) : null}
          {item.summary ? (
            <div className="border-t border-zinc-100 pt-4">
              <p className="text-[11px] text-zinc-400">内容描述</p>
              <p className="mt-1.5 text-[13px] leading-[1.75] text-zinc-700">{item.summary}</p>
            </div>
          ) : null}
        </div>
      ) : (
        <p className="py-6 text-sm leading-6 text-zinc-400">
          点击左侧任意文件，这里显示它的缩略图与 AI 内容描述，不用打开文件就知道里面是什么。
        </p>
      )}
    </SectionCard>
  );
});
