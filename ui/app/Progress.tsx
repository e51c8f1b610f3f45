import type { GenerateProgress } from './state';

export function StatusLine({ text }: { text: string }) {
  if (!text) return null;
  return (
    <p data-testid="status-line" className="text-xs leading-relaxed text-zinc-500">
      {text}
    </p>
  );
}

export function NamingProgress({ progress }: { progress: GenerateProgress }) {
  const pct = Math.round((progress.done / Math.max(1, progress.total)) * 100);
  return (
    <div data-testid="naming-progress" className="flex items-center gap-3">
      <div className="h-1.5 flex-1 overflow-hidden rounded-full bg-zinc-200">
        <div className="h-full rounded-full bg-zinc-900 transition-[width] duration-300 ease-out" style={{ width: `${pct}%` }} />
      </div>
      <span className="whitespace-nowrap text-xs tabular-nums text-zinc-500">
        {progress.done}/{progress.total}
        {progress.fail > 0 ? <span className="text-rose-500"> · {progress.fail} 个失败</span> : null}
      </span>
    </div>
  );
}
