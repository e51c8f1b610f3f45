import { Button, INPUT_CLASS } from '../components';

export interface ReplaceBarProps {
  findText: string;
  replaceText: string;
  lastReplaceKey: string;
  canUndo: boolean;
  onFind(text: string): void;
  onReplaceWith(text: string): void;
  onReplace(): void;
  onUndoReplace(): void;
}

const SMALL_INPUT = `${INPUT_CLASS} w-40`;

export function ReplaceBar(p: ReplaceBarProps) {
  const canApply = p.findText !== '' && p.lastReplaceKey !== `${p.findText}→${p.replaceText}`;
  return (
    <div data-testid="replace-bar" className="flex flex-wrap items-center gap-2 rounded-xl border border-zinc-200 bg-zinc-50 px-4 py-3">
      <span className="text-sm text-zinc-600">批量替换新名称：</span>
      <input className={SMALL_INPUT} value={p.findText} placeholder="查找（如 1927年）" onChange={(e) => p.onFind(e.target.value)} />
      <span className="text-zinc-400">→</span>
      <input
        className={SMALL_INPUT}
        value={p.replaceText}
        placeholder="替换为（留空=删除）"
        onChange={(e) => p.onReplaceWith(e.target.value)}
      />
      <Button icon="replace" disabled={!canApply} onClick={p.onReplace}>
        应用到全部
      </Button>
      <Button icon="undo" disabled={!p.canUndo} onClick={p.onUndoReplace}>
        撤销替换
      </Button>
      <span className="text-[11px] text-zinc-400">逐个名字也能直接点输入框手改</span>
    </div>
  );
}
