import { APP_VERSION } from './version';

export function Footer({ onFeedback }: { onFeedback(): void }) {
  return (
    <footer className="mt-auto flex items-center justify-center gap-2.5 pb-4 text-[11px] text-zinc-300">
      <span>灵序坊 Sorvio v{APP_VERSION}</span>
      <span className="text-zinc-200">·</span>
      <button type="button" className="text-zinc-400 transition-colors hover:text-zinc-600" onClick={onFeedback}>
        意见反馈
      </button>
    </footer>
  );
}
