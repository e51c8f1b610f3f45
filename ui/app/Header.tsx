import { useEffect, useRef, type ReactNode } from 'react';
import { Badge } from '../components';
import { timeSavedText } from './rules';
import { readablePath } from '../common/paths';

export interface HeaderProps {
  watching: boolean;
  folder: string;
  loadedRoots: readonly string[];
  renameStats: number;
  /** The update button, owned by the update flow. */
  updateButton?: ReactNode;
  /** The way to the people library, owned by the faces. */
  peopleButton?: ReactNode;
}

const BLUR = 'backdrop-blur-[8px]';

export function Header({ watching, folder, loadedRoots, renameStats, updateButton, peopleButton }: HeaderProps) {
  const many = loadedRoots.length > 1;
  const ref = useRef<HTMLElement>(null);
  // The blur only shows once the page has scrolled under the header; until
  // then it would only hold the web view's filter buffers. Set on the element
  // in the scroll event itself, so the first scrolled frame has it.
  useEffect(() => {
    const follow = () => ref.current?.classList.toggle(BLUR, window.scrollY > 0);
    follow();
    window.addEventListener('scroll', follow, { passive: true });
    return () => window.removeEventListener('scroll', follow);
  }, []);
  return (
    <header
      ref={ref}
      className="sticky top-0 z-header flex h-14 shrink-0 items-center gap-3 border-b border-zinc-200 bg-white/90 px-4 md:px-8"
    >
      <img src="/mark-chip.png" alt="" width={28} height={28} className="h-7 w-7 rounded-lg" />
      <span className="whitespace-nowrap text-[15px] font-semibold text-zinc-900">
        灵序坊 <span className="font-normal text-zinc-400">Sorvio</span>
      </span>
      <span className="hidden whitespace-nowrap text-xs text-zinc-400 md:inline">本地运行 · 文件内容不上传</span>
      <div className="ml-auto flex min-w-0 items-center gap-3">
        {watching ? <Badge tone="green">监控中</Badge> : null}
        {folder ? (
          <span
            data-testid="header-folder"
            className="hidden max-w-[240px] truncate text-xs text-zinc-400 md:inline"
            title={many ? loadedRoots.map(readablePath).join('\n') : readablePath(folder)}
          >
            {many ? `${loadedRoots.length} 个文件夹` : readablePath(folder)}
          </span>
        ) : null}
        {renameStats > 0 ? (
          <span
            data-testid="rename-counter"
            className="hidden whitespace-nowrap text-xs text-zinc-400 md:inline"
            title="在本机累计完成改名的文件数，只存在你自己电脑上"
          >
            累计改名 <span className="font-medium tabular-nums text-zinc-600">{renameStats.toLocaleString()}</span> 个
            {timeSavedText(renameStats)}
          </span>
        ) : null}
        {peopleButton}
        {updateButton}
      </div>
    </header>
  );
}
