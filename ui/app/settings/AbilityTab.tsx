// "更多能力": four occasional tools on the batch's folders.
import { Button, SectionCard } from '../../components';

export interface AbilityTabProps {
  hasItems: boolean;
  watching: boolean;
  toolsMessage: string;
  onSortByExtension?: () => void;
  onSortByOrientation?: () => void;
  onSaveRenameLog?: () => void;
  onToggleWatch?: () => void;
}

export function AbilityTab({ hasItems, watching, toolsMessage, onSortByExtension, onSortByOrientation, onSaveRenameLog, onToggleWatch }: AbilityTabProps) {
  const rows = [
    {
      title: '按后缀归类',
      text: '文件分别收进 jpg/、mp4/ 这样的子文件夹，整理完能用「恢复原名」撤回。',
      label: '开始归类',
      icon: 'tree',
      action: onSortByExtension,
    },
    {
      title: '横竖屏归类',
      text: '按画面朝向收进 横屏/、竖屏/ 两个子文件夹。照片认 EXIF 旋转，视频认旋转矩阵，RAW 等判断不了的会如实报数，整理完能用「恢复原名」撤回。',
      label: '开始归类',
      icon: 'orient',
      action: onSortByOrientation,
    },
    {
      title: '存一份改名记录',
      text: '把「原名 → 新名」存成 txt 放进文件夹。要先点过「智能命名」。',
      label: '生成记录',
      icon: 'doc',
      action: onSaveRenameLog,
    },
    {
      title: '盯着文件夹',
      text: '整理到一半又拷进新照片？开着它，新照片会自动进列表。',
      label: watching ? '停止' : '开启',
      icon: 'radar',
      action: onToggleWatch,
    },
  ];
  return (
    <SectionCard title="更多能力" desc="三个低频操作，平时用不到，需要时再回来。">
      <div className="divide-y divide-zinc-100">
        {rows.map((r) => (
          <div key={r.title} className="flex items-center gap-4 py-3">
            <div className="min-w-0 flex-1">
              <div className="text-sm font-medium text-zinc-800">{r.title}</div>
              <div className="mt-0.5 text-xs text-zinc-400">{r.text}</div>
            </div>
            <Button icon={r.icon} disabled={!hasItems} onClick={() => r.action?.()}>
              {r.label}
            </Button>
          </div>
        ))}
      </div>
      {toolsMessage ? <div className="mt-3 rounded-lg bg-zinc-50 px-3 py-2 text-xs text-zinc-600" data-tools-message>{toolsMessage}</div> : null}
      {!hasItems ? <p className="mt-3 text-[11px] text-zinc-400">先在主界面选一个文件夹，这三个按钮才能用。</p> : null}
    </SectionCard>
  );
}
