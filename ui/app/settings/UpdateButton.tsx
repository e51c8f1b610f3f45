// The small button at the right end of the header: version, update state and progress.
import type { UpdateStatus } from '../state';
import { APP_VERSION } from '../version';

export interface UpdateButtonProps {
  updateStatus: UpdateStatus;
  updateVersion: string;
  updatePercent: number;
  onCheck: () => void;
  onInstall: () => void;
}

const PLAIN = 'border-zinc-200 bg-white text-zinc-400 hover:text-zinc-600';
const BUSY = 'border-zinc-200 bg-zinc-100 text-zinc-500';
const OFFER = 'border-violet-200 bg-violet-50 font-medium text-violet-600 hover:bg-violet-100';

/** Label, whether it can be clicked, what a click does and its look, by state. */
export function updateButtonState(status: UpdateStatus, version: string, percent: number) {
  switch (status) {
    case 'checking':
      return { label: '检查中…', enabled: false, action: null, look: PLAIN } as const;
    case 'available':
      return { label: `发现 ${version} · 更新`, enabled: true, action: 'install', look: OFFER } as const;
    case 'latest':
      return { label: '已是最新', enabled: true, action: 'check', look: PLAIN } as const;
    case 'downloading':
      return { label: `下载中 ${percent}%`, enabled: false, action: null, look: BUSY } as const;
    case 'installing':
      return { label: '正在安装…', enabled: false, action: null, look: BUSY } as const;
    case 'error':
      return { label: '重试更新', enabled: true, action: 'check', look: PLAIN } as const;
    default:
      return { label: `v${APP_VERSION}`, enabled: true, action: 'check', look: PLAIN } as const;
  }
}

export function UpdateButton({ updateStatus, updateVersion, updatePercent, onCheck, onInstall }: UpdateButtonProps) {
  const s = updateButtonState(updateStatus, updateVersion, updatePercent);
  return (
    <button
      type="button"
      data-update-status={updateStatus}
      title="检查更新"
      disabled={!s.enabled}
      onClick={s.action === 'install' ? onInstall : s.action === 'check' ? onCheck : undefined}
      className={`shrink-0 whitespace-nowrap rounded-full border px-2.5 py-1 text-[11px] tabular-nums transition-colors ${s.look}`}
    >
      {s.label}
    </button>
  );
}
