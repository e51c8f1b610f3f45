import type { MouseEvent } from 'react';
import { IS_DESKTOP } from '../shell/bridge';
import { writeText } from '../shell/clipboard';
import { openMailto } from '../shell/opener';
import { FEEDBACK_EMAIL } from './deployment';
import { feedbackMailto } from './rules';

export interface FeedbackDialogProps {
  text: string;
  copied: boolean;
  onText(text: string): void;
  onCopied(copied: boolean): void;
  onClose(): void;
}

export function FeedbackDialog({ text, copied, onText, onCopied, onClose }: FeedbackDialogProps) {
  const href = feedbackMailto(FEEDBACK_EMAIL, text);
  const openMail = (e: MouseEvent) => {
    // The window never navigates away from its page: the shell hands the address on.
    if (!IS_DESKTOP) return;
    e.preventDefault();
    void openMailto(href).catch(() => {});
  };
  const copy = async () => {
    try {
      await writeText(text);
      onCopied(true);
    } catch {
      // a refused clipboard leaves the button as it is
    }
  };
  return (
    <div
      data-testid="feedback-dialog"
      className="fixed inset-0 z-dialog flex items-center justify-center bg-zinc-900/20 p-4"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="w-full max-w-md rounded-xl border border-zinc-200 bg-white p-5 shadow-dialog">
        <div className="flex items-center justify-between">
          <h3 className="text-sm font-semibold text-zinc-800">意见反馈</h3>
          <button type="button" title="关闭" className="text-lg leading-7 text-zinc-300 transition-colors hover:text-zinc-600" onClick={onClose}>
            ×
          </button>
        </div>
        <p className="mt-1 text-xs leading-relaxed text-zinc-400">遇到问题、想要什么功能，都可以直接说。软件本地运行，反馈只发你写的内容。</p>
        <textarea
          className="mt-3 h-28 w-full resize-none rounded-lg border border-zinc-200 bg-white px-3 py-2 text-sm text-zinc-800 outline-none transition-colors placeholder:text-zinc-300 focus:border-zinc-400"
          value={text}
          placeholder="例如：批量替换的撤销很好用，希望再加一个「按文件夹批量命名」…"
          onChange={(e) => {
            onText(e.target.value);
            onCopied(false);
          }}
        />
        <div className="mt-3 flex flex-wrap items-center gap-2">
          <a
            data-testid="feedback-mail"
            href={href}
            onClick={openMail}
            className="inline-flex h-8 items-center rounded-lg bg-zinc-900 px-3 text-xs font-medium text-white transition-colors hover:bg-zinc-800"
          >
            用邮箱发送
          </a>
          <button
            type="button"
            data-testid="feedback-copy"
            onClick={() => void copy()}
            className="inline-flex h-8 items-center rounded-lg border border-zinc-200 bg-white px-3 text-xs font-medium text-zinc-600 transition-colors hover:bg-zinc-50"
          >
            {copied ? '已复制' : '复制内容'}
          </button>
          <span className="text-[11px] text-zinc-400">或发到 {FEEDBACK_EMAIL}</span>
        </div>
      </div>
    </div>
  );
}
