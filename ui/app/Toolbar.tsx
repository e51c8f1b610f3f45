import type { ReactNode } from 'react';
import { Button, Icon } from '../components';
import { namingButtonLabel, namingButtonTitle } from './rules';

export interface ToolbarProps {
  hasItems: boolean;
  hasSuggestions: boolean;
  remainingCount: number;
  generating: boolean;
  faceScanning: boolean;
  faceScanProgress: { done: number; total: number };
  selectedCount: number;
  applying: boolean;
  canUndo: boolean;
  /** The batch notes pill, shown at the right end. */
  notesPill?: ReactNode;
  onChooseFolders(): void;
  onAddFolders(): void;
  onStartNaming(): void;
  onRegenerateSelection(): void;
  onClearSelection(): void;
  onApply(): void;
  onUndo(): void;
  onToggleReplace(): void;
  onScanFaces(): void;
  onOpenSettings(): void;
}

function PairHalf(props: { icon: string; label: string; title: string; disabled?: boolean; onClick(): void }) {
  const look = props.disabled
    ? 'cursor-not-allowed bg-zinc-100 text-zinc-400'
    : 'bg-white text-zinc-700 hover:bg-zinc-50';
  return (
    <button
      type="button"
      title={props.title}
      disabled={props.disabled}
      onClick={props.onClick}
      className={`inline-flex h-full select-none items-center whitespace-nowrap px-3.5 text-sm font-medium transition-colors ${look}`}
    >
      <span className="mr-1.5 inline-flex">
        <Icon name={props.icon} />
      </span>
      {props.label}
    </button>
  );
}

export function Toolbar(p: ToolbarProps) {
  const busy = p.generating || p.faceScanning;
  return (
    <div data-testid="toolbar" className="flex flex-wrap items-center gap-2">
      <div className="inline-flex h-9 shrink-0 overflow-hidden rounded-lg border border-zinc-200 bg-white">
        <PairHalf
          icon="folder"
          label="打开文件夹"
          title="重新选文件夹（会清空当前列表）"
          disabled={p.generating}
          onClick={p.onChooseFolders}
        />
        <span className="w-px bg-zinc-200" />
        <PairHalf
          icon="folderPlus"
          label="增加"
          title="再叠加几个文件夹一起处理，已经读进来的文件和改好的名字都不会丢"
          disabled={!p.hasItems || busy}
          onClick={p.onAddFolders}
        />
      </div>
      <Button
        primary={!p.hasSuggestions}
        icon="spark"
        disabled={!p.hasItems}
        title={namingButtonTitle(p.remainingCount)}
        onClick={p.onStartNaming}
      >
        {namingButtonLabel(p.remainingCount, p.hasSuggestions)}
      </Button>
      {p.selectedCount > 0 ? (
        <>
          <Button icon="spark" disabled={busy} title="只重新生成左侧勾选的文件，其他已生成好的不动" onClick={p.onRegenerateSelection}>
            重新生成所选 · {p.selectedCount}
          </Button>
          <button
            type="button"
            title="取消勾选"
            onClick={p.onClearSelection}
            className="whitespace-nowrap px-1 text-xs text-zinc-400 transition-colors hover:text-zinc-600"
          >
            取消勾选
          </button>
        </>
      ) : null}
      <Button primary={p.hasSuggestions} icon="check" disabled={!p.hasSuggestions || p.applying} onClick={p.onApply}>
        {p.applying ? '正在改名…' : '应用新名称'}
      </Button>
      <Button icon="undo" disabled={!p.canUndo || p.applying} onClick={p.onUndo}>
        恢复原名
      </Button>
      <Button icon="replace" onClick={p.onToggleReplace}>
        批量替换
      </Button>
      <Button icon="radar" disabled={!p.hasItems || busy} onClick={p.onScanFaces}>
        {p.faceScanning ? `识别中 ${p.faceScanProgress.done}/${p.faceScanProgress.total}` : '识别人脸'}
      </Button>
      <div className="ml-auto flex min-w-0 items-center gap-2">
        {p.hasItems ? p.notesPill : null}
        <button
          type="button"
          onClick={p.onOpenSettings}
          className="inline-flex h-9 items-center whitespace-nowrap px-2 text-sm font-medium text-zinc-500 transition-colors hover:text-zinc-800"
        >
          <span className="mr-1.5 inline-flex">
            <Icon name="gear" />
          </span>
          高级设置
        </button>
      </div>
    </div>
  );
}
