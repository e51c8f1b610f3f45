// The popups of the faces: the face preview, the people library dialog, the
// face review and its transfer picker.
import { useState, type ReactNode } from 'react';
import { INPUT_CLASS } from '../components';
import type { ClusterFaceRef, FaceCluster, Person } from './types';

/** One face beside the whole photo it came from. */
export interface FacePreview {
  thumb: string;
  /** Data URL of the whole photo; "" when none could be made. */
  photo: string;
  fileName: string;
}

const QUIET = 'rounded-md border border-zinc-200 bg-white px-2.5 py-1 text-xs text-zinc-600 transition-colors hover:bg-zinc-50 disabled:cursor-not-allowed disabled:text-zinc-300';
const DARK = 'rounded-md bg-zinc-900 px-3 py-1.5 text-xs font-medium text-white transition-colors hover:bg-zinc-700 disabled:cursor-not-allowed disabled:bg-zinc-200';
const CLOSE = 'flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-lg leading-none text-zinc-400 hover:bg-zinc-100 hover:text-zinc-700';

/** A backdrop whose own clicks close; clicks inside the box do not. */
function Backdrop(p: { z: string; shade: string; onClose(): void; testid: string; children: ReactNode }) {
  return (
    <div
      data-testid={p.testid}
      className={`fixed inset-0 ${p.z} flex items-center justify-center p-4 ${p.shade}`}
      onClick={(e) => {
        if (e.target === e.currentTarget) p.onClose();
      }}
    >
      {p.children}
    </div>
  );
}

function Circle({ src, size }: { src?: string; size: number }) {
  return (
    <span className="inline-block shrink-0 overflow-hidden rounded-full border border-zinc-200 bg-zinc-100" style={{ width: size, height: size }}>
      {src && src.startsWith('data:image/') ? <img src={src} alt="" className="h-full w-full object-cover" /> : null}
    </span>
  );
}

export function FacePreviewPopup({ preview, onClose }: { preview: FacePreview; onClose(): void }) {
  return (
    <Backdrop testid="face-preview" z="z-[70]" shade="bg-black/60" onClose={onClose}>
      <div className="flex max-w-[92vw] flex-col gap-3 rounded-xl bg-white p-4 shadow-xl">
        <div className="flex items-start gap-4">
          <img src={preview.thumb} alt="" className="h-28 w-28 shrink-0 rounded-lg border border-zinc-200 object-cover" />
          {preview.photo ? (
            <img src={preview.photo} alt="" className="rounded-lg object-contain" style={{ maxHeight: '55vh', maxWidth: '62vw' }} />
          ) : (
            <div className="flex h-28 items-center px-6 text-sm text-zinc-400">（整张照片加载失败）</div>
          )}
        </div>
        <div className="flex items-center gap-3">
          <span className="min-w-0 flex-1 text-xs text-zinc-500 [overflow-wrap:anywhere]">来自：{preview.fileName}</span>
          <button type="button" className={DARK} onClick={onClose}>
            关闭
          </button>
        </div>
      </div>
    </Backdrop>
  );
}

/** The way to the people library that is always there, before any folder or scan (a backup restored on a new computer). */
export function PeopleLibraryButton({ onOpen }: { onOpen(): void }) {
  return (
    <button
      type="button"
      data-testid="people-library-button"
      title="认识过的人都记在这里：改名、合并，导出备份或从备份导入"
      onClick={onOpen}
      className="shrink-0 whitespace-nowrap rounded-full border border-zinc-200 bg-white px-2.5 py-1 text-[11px] text-zinc-500 transition-colors hover:text-zinc-700"
    >
      人物库
    </button>
  );
}

export interface PeopleDialogProps {
  people: readonly Person[];
  selectedIds: ReadonlySet<string>;
  nameInputs: Readonly<Record<string, string>>;
  confirmClear: boolean;
  onClose(): void;
  onToggle(id: string, on: boolean): void;
  onNameInput(id: string, text: string): void;
  /** The field lost focus: rename with its text. */
  onNameCommit(id: string, text: string): void;
  onReview(name: string): void;
  onFilter(name: string): void;
  onDelete(id: string): void;
  onMerge(): void;
  onExport(): void;
  onImport(): void;
  onClearClick(): void;
  onClearBlur(): void;
}

const IMPORT_TIP = '从 JSON 备份恢复人物库，同名的人自动合并特征';

export function PeopleDialog(p: PeopleDialogProps) {
  // Ticks of people no longer listed do not count.
  const k = p.people.filter((person) => p.selectedIds.has(person.id)).length;
  return (
    <Backdrop testid="people-dialog" z="z-50" shade="bg-black/30" onClose={p.onClose}>
      <div className="flex max-h-[80vh] w-[640px] max-w-[94vw] flex-col rounded-xl bg-white shadow-xl">
        <div className="flex items-center justify-between px-5 pt-4">
          <h2 className="text-base font-semibold text-zinc-900">人物库 · {p.people.length} 人</h2>
          <button type="button" className={CLOSE} title="关闭" onClick={p.onClose}>
            ×
          </button>
        </div>
        <p className="px-5 pb-3 pt-1 text-xs leading-relaxed text-zinc-500">
          认过的人都会记在这里，下次再遇到自动认出来。改名会同时改动这批里已经带上的名字；同一个人记成了两个名字就勾选后「合并选中」；人物库只存在本机，换电脑前记得「导出备份」。
        </p>
        <div className="min-h-0 flex-1 overflow-y-auto border-t border-zinc-100 px-5 py-2">
          {p.people.length === 0 ? (
            <div className="flex flex-col items-center gap-3 py-8">
              <p className="text-center text-sm text-zinc-400">还没认识任何人 · 先点「识别人脸」并给人物起个名字</p>
              {/* A backup must be restorable on a new computer or after clearing. */}
              <button type="button" className={QUIET} title={IMPORT_TIP} onClick={p.onImport}>
                导入
              </button>
            </div>
          ) : (
            p.people.map((person) => {
              const text = p.nameInputs[person.id] ?? person.name;
              return (
                <div key={person.id} data-person={person.id} className="flex items-center gap-2.5 border-b border-zinc-50 py-2 last:border-0">
                  <input
                    type="checkbox"
                    className="h-3.5 w-3.5 accent-zinc-900"
                    title="勾选多个人后可以合并成同一个"
                    checked={p.selectedIds.has(person.id)}
                    onChange={(e) => p.onToggle(person.id, e.target.checked)}
                  />
                  <Circle src={person.cover} size={36} />
                  <input
                    className={`${INPUT_CLASS} h-8 w-36 text-sm`}
                    value={text}
                    onChange={(e) => p.onNameInput(person.id, e.target.value)}
                    onBlur={(e) => p.onNameCommit(person.id, e.target.value)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') e.currentTarget.blur();
                    }}
                  />
                  <span className="whitespace-nowrap text-xs text-zinc-400">记过 {person.vectors.length} 次</span>
                  <div className="ml-auto flex items-center gap-1.5">
                    <button type="button" className={QUIET} title="逐张看这一批里他出现的脸，把不是本人的挑出来" onClick={() => p.onReview(text)}>
                      看人脸
                    </button>
                    <button type="button" className={QUIET} onClick={() => p.onFilter(text)}>
                      看照片
                    </button>
                    <button type="button" className={QUIET} onClick={() => p.onDelete(person.id)}>
                      删除
                    </button>
                  </div>
                </div>
              );
            })
          )}
        </div>
        {p.people.length > 0 ? (
          <div className="flex flex-wrap items-center gap-2 border-t border-zinc-100 px-5 py-3">
            <button type="button" className={QUIET} disabled={k < 2} title="把勾选的几个人合并成同一个（保留最先勾选的那个名字）" onClick={p.onMerge}>
              合并选中（{k}）
            </button>
            <button type="button" className={QUIET} title="把人物库备份成 JSON 文件：换电脑/重装系统前导一次，认识过的人不丢" onClick={p.onExport}>
              导出备份
            </button>
            <button type="button" className={QUIET} title={IMPORT_TIP} onClick={p.onImport}>
              导入
            </button>
            <span className="text-[11px] text-zinc-400">「看照片」会把文件列表筛成这个人的照片</span>
            <button
              type="button"
              className={`ml-auto rounded-md px-2.5 py-1 text-xs transition-colors ${p.confirmClear ? 'bg-rose-600 text-white hover:bg-rose-500' : 'text-rose-500 hover:bg-rose-50'}`}
              onClick={p.onClearClick}
              onBlur={p.onClearBlur}
            >
              {p.confirmClear ? '再点一次，确认清空' : '清空人物库'}
            </button>
          </div>
        ) : null}
      </div>
    </Backdrop>
  );
}

export interface FaceReviewProps {
  cluster: FaceCluster;
  selected: readonly number[];
  /** Other named clusters of the batch, for the picker. */
  others: readonly FaceCluster[];
  pickerOpen: boolean;
  onClose(): void;
  onPreview(face: ClusterFaceRef): void;
  onToggle(position: number): void;
  onSelectAll(): void;
  onSelectNone(): void;
  onRemove(): void;
  onOpenPicker(): void;
  onClosePicker(): void;
  onTransfer(name: string, targetId?: string): void;
}

export function FaceReview(p: FaceReviewProps) {
  const c = p.cluster;
  const picked = new Set(p.selected);
  const n = c.faces.length;
  const k = p.selected.length;
  return (
    <>
      <Backdrop testid="face-review" z="z-50" shade="bg-black/40" onClose={p.onClose}>
        <div className="flex max-h-[86vh] w-[720px] max-w-[94vw] flex-col rounded-xl bg-white shadow-xl">
          <div className="flex items-start gap-3 px-5 pt-4">
            <div className="min-w-0 flex-1">
              <h2 className="text-base font-semibold text-zinc-900">
                「{c.name || '未命名'}」这一批的脸 · {n} 张
              </h2>
              <p className="mt-1 text-xs leading-relaxed text-zinc-500">
                点图放大核对（脸 + 整张照片 + 来自哪张）。点右上角圆圈勾选不是本人的脸，再选「移出」或「转移」。改动立刻生效：这些照片不再算他的人，人物库里存的特征也会同步清掉被移走的那几张（下次不会再误认）。
              </p>
            </div>
            <button type="button" className={CLOSE} title="关闭" onClick={p.onClose}>
              ×
            </button>
          </div>
          <div className="grid min-h-0 flex-1 grid-cols-3 gap-3 overflow-y-auto px-5 py-3 md:grid-cols-4">
            {c.faces.map((f, i) => {
              const on = picked.has(i);
              return (
                <div
                  key={i}
                  data-face={i}
                  data-file={f.idx}
                  className={`relative aspect-square overflow-hidden rounded-lg border-2 ${on ? 'border-rose-500' : 'border-transparent'}`}
                >
                  <button
                    type="button"
                    className="block h-full w-full bg-zinc-200"
                    title="点我放大看（脸 + 整张照片 + 来自哪张）"
                    onClick={() => p.onPreview(f)}
                  >
                    {f.thumb ? <img src={f.thumb} alt="" className="h-full w-full object-cover" /> : null}
                  </button>
                  {!f.main ? <span className="absolute left-1 top-1 rounded bg-zinc-900/75 px-1 text-[10px] text-white">配角</span> : null}
                  <button
                    type="button"
                    data-tick
                    title={on ? '取消勾选' : '勾选：这不是本人的脸'}
                    onClick={() => p.onToggle(i)}
                    className={`absolute right-1 top-1 flex h-6 w-6 items-center justify-center rounded-full border-2 text-xs font-bold ${
                      on ? 'border-rose-500 bg-rose-500 text-white' : 'border-white bg-black/25 text-transparent'
                    }`}
                  >
                    {on ? '✓' : ''}
                  </button>
                </div>
              );
            })}
          </div>
          <div className="flex flex-wrap items-center gap-2 border-t border-zinc-100 px-5 py-3">
            <span className="text-xs text-zinc-500">
              已选 {k} / {n} 张
            </span>
            <button type="button" className={QUIET} onClick={p.onSelectAll}>
              全选
            </button>
            <button type="button" className={QUIET} onClick={p.onSelectNone}>
              取消
            </button>
            <div className="ml-auto flex items-center gap-2">
              <button type="button" className={QUIET} disabled={k === 0} onClick={p.onRemove}>
                移出所选
              </button>
              <button type="button" className={DARK} disabled={k === 0} onClick={p.onOpenPicker}>
                转移给…
              </button>
            </div>
          </div>
        </div>
      </Backdrop>
      {p.pickerOpen ? <TransferPicker count={k} others={p.others} onClose={p.onClosePicker} onTransfer={p.onTransfer} /> : null}
    </>
  );
}

function TransferPicker(p: { count: number; others: readonly FaceCluster[]; onClose(): void; onTransfer(name: string, targetId?: string): void }) {
  const [typed, setTyped] = useState('');
  return (
    <Backdrop testid="transfer-picker" z="z-[60]" shade="bg-black/30" onClose={p.onClose}>
      <div className="flex max-h-[80vh] w-[420px] max-w-[92vw] flex-col gap-3 rounded-xl bg-white p-5 shadow-xl">
        <div className="flex items-center justify-between">
          <h3 className="text-sm font-semibold text-zinc-900">把这 {p.count} 张脸转移给</h3>
          <button type="button" className={CLOSE} title="关闭" onClick={p.onClose}>
            ×
          </button>
        </div>
        <p className="text-xs text-zinc-500">转给已有的人会并入他那一组；转给新人会给这些照片起新名字并记进人物库。</p>
        <div className="flex min-h-0 flex-col gap-1 overflow-y-auto">
          {p.others.length === 0 ? (
            <p className="py-2 text-xs text-zinc-400">还没有其他已命名的人</p>
          ) : (
            p.others.map((c) => (
              <button
                key={c.id}
                type="button"
                data-target={c.id}
                className="flex items-center gap-2.5 rounded-md px-2 py-1.5 text-left hover:bg-zinc-50"
                onClick={() => p.onTransfer(c.name, c.id)}
              >
                <Circle src={c.cover} size={32} />
                <span className="min-w-0 flex-1 text-sm text-zinc-800 [overflow-wrap:anywhere]">{c.name}</span>
                <span className="shrink-0 whitespace-nowrap text-xs text-zinc-400">{c.fileIdxs.length} 张</span>
              </button>
            ))
          )}
        </div>
        <div className="flex flex-col gap-2 border-t border-zinc-100 pt-3">
          <span className="text-xs text-zinc-500">或者新建一个人：</span>
          <div className="flex items-center gap-2">
            <input className={`${INPUT_CLASS} h-8 min-w-0 flex-1 text-sm`} placeholder="输入新名字" value={typed} onChange={(e) => setTyped(e.target.value)} />
            <button
              type="button"
              className={DARK}
              onClick={() => {
                if (typed.trim()) p.onTransfer(typed);
              }}
            >
              新建并转移
            </button>
          </div>
        </div>
      </div>
    </Backdrop>
  );
}
