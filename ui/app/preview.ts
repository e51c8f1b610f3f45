// Preview mode: sample data without the engine, the update feed or drops.
import type { FileItem } from '../batch/types';

export const PREVIEW_FOLDER = 'C:/Users/照片库/待整理';

/** Why the shell loaded the page again: its web process crashed, or was ended for its memory. */
export type PageRecovery = '' | 'crash' | 'memory';

export interface PageFlags {
  isPreviewMode: boolean;
  count: number;
  ringDemo: boolean;
  dragDemo: boolean;
  recovered: PageRecovery;
}

export function readPageFlags(search: string): PageFlags {
  const q = new URLSearchParams(search);
  const isPreviewMode = q.get('preview') === '1';
  const digits = /^\d+/.exec(q.get('n') ?? '');
  return {
    isPreviewMode,
    count: digits ? parseInt(digits[0], 10) : 0,
    ringDemo: q.has('ringdemo'),
    dragDemo: isPreviewMode && q.get('dragdemo') === '1',
    recovered: q.get('recovered') === 'memory' ? 'memory' : q.has('recovered') ? 'crash' : '',
  };
}

/** The flags of this page's address, read once as it loads. */
export const PAGE_FLAGS: PageFlags = readPageFlags(typeof location === 'undefined' ? '' : location.search);
export const isPreviewMode = PAGE_FLAGS.isPreviewMode;

/**
 * The status line after the page was loaded again because its web process
 * ended; `journaled`: an interrupted apply's renames were folded into the
 * history (so 「恢复原名」 can take them back).
 */
export function recoveredText(why: PageRecovery, journaled: boolean): string {
  if (!why) return '';
  const head = why === 'memory' ? '页面占用内存过多被系统结束，已重新载入' : '页面意外中断，已重新载入';
  return journaled ? `${head} · 中断前的改名已记入历史，可点「恢复原名」撤回` : head;
}

/** The page's address without the recovery flag, so that a reload does not report it again. */
export function withoutRecoveryFlag(search: string): string {
  const q = new URLSearchParams(search);
  q.delete('recovered');
  const rest = q.toString();
  return rest ? `?${rest}` : '';
}

export const DEMO_ITEMS: readonly FileItem[] = [
  { path: 'C:/Users/照片库/待整理/IMG_20240912_8842.jpg', name: 'IMG_20240912_8842.jpg', ext: 'jpg', suggested: '2024-09-12_杭州西湖日落', summary: '夕阳下的西湖湖面，远处雷峰塔与城市天际线', gps: '中国浙江省杭州市西湖区', status: 'done' },
  { path: 'C:/Users/照片库/待整理/未命名文档(3).pdf', name: '未命名文档(3).pdf', ext: 'pdf', suggested: '季度运营复盘报告_Q3', summary: '第三季度运营数据复盘，含增长曲线与用户留存分析', gps: '', status: 'done' },
  { path: 'C:/Users/照片库/待整理/clip_2026_01.mp4', name: 'clip_2026_01.mp4', ext: 'mp4', suggested: '产品发布会产品演示', summary: '新品发布会现场，主讲人在台上演示产品功能', gps: '', status: 'done' },
  { path: 'C:/Users/照片库/待整理/scan001.png', name: 'scan001.png', ext: 'png', suggested: '', summary: '', gps: '', status: 'pending' },
  { path: 'C:/Users/照片库/待整理/微信图片_202.png', name: '微信图片_202.png', ext: 'png', suggested: '', summary: '', gps: '', status: 'error' },
];

/** The preview batch: the five samples, or `count` rows cycling through them. */
export function previewItems(count: number): FileItem[] {
  if (!(count > 0)) return DEMO_ITEMS.map((it) => ({ ...it }));
  return Array.from({ length: count }, (_, r) => {
    const base = DEMO_ITEMS[r % DEMO_ITEMS.length];
    return { ...base, path: `${base.path}.${r}`, name: `${String(r + 1).padStart(3, '0')}_${base.name}` };
  });
}
