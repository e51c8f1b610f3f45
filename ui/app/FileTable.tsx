import { memo, useCallback, useMemo, useRef, type ReactNode } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { Badge, Icon, INPUT_CLASS, SectionCard } from '../components';
import type { FileItem } from '../batch/types';
import { readablePath } from '../common/paths';
import { isUnrecognised, tableDescription, type RowMark, type VisibleRow } from './rules';

export interface FileTableProps {
  items: readonly FileItem[];
  visibleRows: readonly VisibleRow[];
  finalNames: readonly string[];
  doneCount: number;
  folder: string;
  searchText: string;
  searchQuery: string;
  detailPath: string | null;
  selectedIdxs: ReadonlySet<number>;
  markOf(idx: number, item: FileItem): RowMark;
  spinningOf(idx: number, item: FileItem): boolean;
  generatingIdx: number | null;
  relativeSubfolder(path: string): string;
  rootFolderOf(path: string): string;
  onSearch(text: string): void;
  onRowClick(path: string): void;
  onToggleSelect(idx: number, on: boolean): void;
  onNameInput(idx: number, text: string): void;
  onNameBlur(idx: number, text: string): void;
}

// A row is 10 px padding above and below, the taller of the 32 px name box and
// the lines under the file name (20 px each), and a 1 px divider except for the
// last. Predicting it exactly spares the list a second layout after measuring.
const LINE = 20;
function rowHeight(item: FileItem, subfolder: string, last: boolean): number {
  const lines = 1 + (subfolder ? 1 : 0) + (item.pairId ? 1 : 0) + (item.moveError ? 1 : 0) + (item.gps || item.landmark ? 1 : 0);
  return 20 + Math.max(32, lines * LINE) + (last ? 0 : 1);
}

// A ring pops only when the row's mark changes on screen: rows scrolled or
// filtered back into view show theirs at once.
function Ring({ mark, title, pop }: { mark: RowMark; title: string; pop: boolean }) {
  if (mark === 'none') return null;
  const popClass = pop ? ' animate-ring-pop' : ' -translate-y-1/2';
  if (mark === 'spin')
    return (
      <span data-ring="spin" title={title} className="pointer-events-none absolute -left-4 top-1/2 h-4 w-4 -translate-y-1/2">
        <span className="block h-4 w-4 animate-spin rounded-full border-[2.5px] border-zinc-200 border-t-zinc-900" />
      </span>
    );
  if (mark === 'ok')
    return (
      <span
        data-ring="ok"
        title="已完成"
        className={`pointer-events-none absolute -left-4 top-1/2 h-4 w-4 rounded-full border-[2.5px] border-emerald-500 bg-white${popClass}`}
      />
    );
  return (
    <span data-ring="err" title="生成失败" className={`pointer-events-none absolute -left-4 top-1/2 h-4 w-4${popClass}`}>
      <svg viewBox="0 0 16 16" className="h-4 w-4" aria-hidden="true">
        <circle cx="8" cy="8" r="8" fill="#f43f5e" />
        <path d="M5.5 5.5l5 5M10.5 5.5l-5 5" stroke="#fff" strokeWidth="1.8" strokeLinecap="round" />
      </svg>
    </span>
  );
}

interface RowProps {
  item: FileItem;
  idx: number;
  finalName: string;
  isDetail: boolean;
  spinning: boolean;
  mark: RowMark;
  generating: boolean;
  checked: boolean;
  subfolder: string;
  root: string;
  onRowClick(path: string): void;
  onToggleSelect(idx: number, on: boolean): void;
  onNameInput(idx: number, text: string): void;
  onNameBlur(idx: number, text: string): void;
}

const Row = memo(function Row(r: RowProps) {
  const { item } = r;
  const mountMark = useRef(r.mark).current;
  const partner = !!item.pairId && !item.pairMain;
  // The open row takes its shade at once, in the frame that shows its detail:
  // a fade into it would repaint the row for every frame of the fade while the
  // panel is being drawn. Hover and the way back still fade.
  const bg = r.isDetail ? 'bg-zinc-100' : r.spinning ? 'bg-zinc-50 transition-colors' : 'transition-colors hover:bg-zinc-50/60';
  let after: ReactNode;
  if (item.suggested) {
    after = isUnrecognised(item) ? (
      <span
        className="shrink-0 whitespace-nowrap text-[11px] text-amber-500"
        title="这张没能识别出内容，名字直接用了原文件名。点顶部「重新生成」可重试"
      >
        ⚠ 未识别 · 点「重新生成」可重试
      </span>
    ) : (
      <span className="min-w-0 max-w-[50%] shrink truncate font-mono text-[11px] text-zinc-400" title={`最终文件名：${r.finalName}.${item.ext}`}>
        → {r.finalName}.{item.ext}
      </span>
    );
  } else if (item.status === 'error') {
    after = (
      <span className="min-w-0 max-w-[50%] shrink truncate text-xs text-rose-500" title={item.error ?? ''}>
        {item.error || '生成失败'}
      </span>
    );
  } else after = <span className="shrink-0 whitespace-nowrap text-xs text-zinc-300">待生成</span>;

  return (
    <div
      data-row={r.idx}
      onClick={() => r.onRowClick(item.path)}
      className={`grid cursor-pointer grid-cols-12 items-center gap-3 px-4 py-2.5 text-sm ${bg}`}
    >
      <div className="relative col-span-1 flex items-center justify-end gap-1.5">
        <Ring mark={r.mark} pop={r.mark !== mountMark} title={r.generating ? '正在生成名称…' : '正在改名…'} />
        <input
          type="checkbox"
          className="h-3.5 w-3.5 shrink-0 accent-zinc-900"
          checked={r.checked}
          title="勾选后可只重新生成这一张（可多选）"
          onClick={(e) => e.stopPropagation()}
          onChange={(e) => r.onToggleSelect(r.idx, e.target.checked)}
        />
        <span className="text-xs tabular-nums text-zinc-300">{r.idx + 1}</span>
      </div>
      <div className="col-span-4 min-w-0">
        <p className="truncate text-zinc-700" title={readablePath(item.path)}>
          {item.name}
        </p>
        {r.subfolder ? (
          <p className="truncate text-[11px] text-zinc-400" title={readablePath(r.root)}>
            在 {readablePath(r.subfolder)}/ 里
          </p>
        ) : null}
        {item.pairId ? (
          <p className="truncate text-[11px] text-zinc-400">
            {item.pairMain ? '配对主文件 · 副文件会跟它同名' : '配对副文件 · 自动跟主文件同名（Live Photo/双格式）'}
          </p>
        ) : null}
        {item.moveError ? (
          <p data-move-error className="truncate text-[11px] text-rose-500" title={item.moveError}>
            {item.moveError}
          </p>
        ) : null}
        {item.gps || item.landmark ? (
          <p className="truncate text-[11px] text-violet-500" title={item.gps}>
            📍 {item.landmark || item.gps}
          </p>
        ) : null}
      </div>
      <div className="col-span-6 flex min-w-0 items-center gap-2">
        {item.person ? (
          <span
            className="shrink-0 whitespace-nowrap rounded-full bg-violet-100 px-2 py-0.5 text-[11px] text-violet-700"
            title={`已识别为「${item.person}」，会自动加到文件名最前面`}
          >
            {item.person}
          </span>
        ) : null}
        <input
          className="h-8 min-w-0 flex-1 rounded-md border border-transparent bg-zinc-50 px-2 text-sm text-zinc-800 outline-none transition-colors placeholder:text-zinc-300 hover:border-zinc-200 focus:border-zinc-400 focus:bg-white"
          value={item.suggested}
          placeholder="—"
          readOnly={partner}
          title={partner ? '与配对主文件同名，保持配对完整（Live Photo/RAW+JPG）' : undefined}
          onChange={(e) => r.onNameInput(r.idx, e.target.value)}
          onBlur={(e) => r.onNameBlur(r.idx, e.target.value)}
        />
        {after}
      </div>
      <div className="col-span-1 flex justify-end whitespace-nowrap">
        {item.status === 'done' ? (
          <Badge tone="green">已生成</Badge>
        ) : item.status === 'error' ? (
          <span title={item.error ?? ''}>
            <Badge tone="red">失败</Badge>
          </span>
        ) : (
          <Badge tone="gray">待生成</Badge>
        )}
      </div>
    </div>
  );
});

function RowList(p: FileTableProps) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const rows = p.visibleRows;
  const { relativeSubfolder } = p;
  // Stable while the rows are: a new key function makes the list re-measure every row.
  const getItemKey = useCallback((i: number) => rows[i][0].path, [rows]);
  // Every row is estimated again whenever the search changes the rows: keep the
  // sub-folder answers, which only change with the loaded folders.
  const subfolders = useMemo(() => new Map<string, string>(), [relativeSubfolder]);
  const estimateSize = useCallback(
    (i: number) => {
      const item = rows[i][0];
      let sub = subfolders.get(item.path);
      if (sub === undefined) subfolders.set(item.path, (sub = relativeSubfolder(item.path)));
      return rowHeight(item, sub, i === rows.length - 1);
    },
    [rows, relativeSubfolder, subfolders],
  );
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize,
    // Spare rows either side of the shown ones cover a wheel step; each is
    // mounted, laid out and painted again on every search keystroke.
    overscan: 4,
    getItemKey,
  });
  return (
    <div ref={scrollRef} data-testid="row-list" data-row-list className="max-h-[420px] overflow-y-auto lg:max-h-none lg:min-h-0 lg:flex-1">
      {rows.length === 0 ? (
        <p className="px-4 py-8 text-center text-sm text-zinc-400">没有匹配「{p.searchText}」的文件</p>
      ) : (
        <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
          {virtualizer.getVirtualItems().map((v) => {
            const [item, idx] = rows[v.index];
            return (
              <div
                key={v.key}
                data-index={v.index}
                ref={virtualizer.measureElement}
                className={`absolute left-0 top-0 w-full ${v.index < rows.length - 1 ? 'border-b border-zinc-100' : ''}`}
                style={{ transform: `translateY(${v.start}px)` }}
              >
                <Row
                  item={item}
                  idx={idx}
                  finalName={p.finalNames[idx] ?? ''}
                  isDetail={p.detailPath === item.path}
                  spinning={p.spinningOf(idx, item)}
                  mark={p.markOf(idx, item)}
                  generating={p.generatingIdx === idx}
                  checked={p.selectedIdxs.has(idx)}
                  subfolder={p.relativeSubfolder(item.path)}
                  root={p.rootFolderOf(item.path)}
                  onRowClick={p.onRowClick}
                  onToggleSelect={p.onToggleSelect}
                  onNameInput={p.onNameInput}
                  onNameBlur={p.onNameBlur}
                />
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

export function FileTable(p: FileTableProps) {
  const count = p.items.length;
  return (
    <SectionCard
      title="检查一下新名字"
      desc={<span data-testid="table-desc">{tableDescription(count, p.doneCount, p.searchQuery, p.visibleRows.length)}</span>}
      right={
        count ? (
          <Badge tone="gray">
            {/* One inline run: a lone space between flex items would be dropped. */}
            <span data-testid="ready-badge">
              <span className="tabular-nums">
                {p.doneCount}/{count}
              </span>{' '}
              就绪
            </span>
          </Badge>
        ) : undefined
      }
      className="flex min-w-0 flex-col lg:min-h-0"
      bodyClassName="flex flex-col lg:min-h-0 lg:flex-1"
    >
      {count === 0 ? (
        <div className="flex flex-col items-center py-12 text-center">
          <div className="flex h-11 w-11 items-center justify-center rounded-xl bg-zinc-100 text-zinc-300">
            <Icon name="file" className="h-5 w-5" />
          </div>
          <p className="mt-3 text-sm text-zinc-400">{p.folder ? '这个文件夹里还没有可处理的文件' : '先选择一个文件夹'}</p>
        </div>
      ) : (
        <>
          <div className="relative">
            <span className="pointer-events-none absolute left-3 top-1/2 -translate-y-1/2 text-zinc-300">
              <Icon name="scan" />
            </span>
            <input
              data-testid="search"
              className={`${INPUT_CLASS} pl-9`}
              value={p.searchText}
              placeholder="搜索：原文件名 / AI 主题 / 内容摘要 / 地点 / 日期"
              onChange={(e) => p.onSearch(e.target.value)}
            />
          </div>
          {/* No overflow clip on the rounded frame: clipping the scrolling list to
              rounded corners costs the compositor dearly on every frame. The head
              row rounds its own corners instead. */}
          <div className="mt-3 flex flex-col rounded-lg border border-zinc-100 lg:min-h-0 lg:flex-1">
            <div className="grid grid-cols-12 gap-3 rounded-t-[7px] border-b border-zinc-100 bg-zinc-50/80 px-4 py-2 text-[11px] font-medium tracking-wide text-zinc-400">
              <span className="col-span-1 text-right" title="勾选后可只重新生成选中的文件">
                #
              </span>
              <span className="col-span-4">原文件名</span>
              <span className="col-span-6">AI 主题（可修改）</span>
              <span className="col-span-1 text-right">状态</span>
            </div>
            <RowList {...p} />
          </div>
        </>
      )}
    </SectionCard>
  );
}
