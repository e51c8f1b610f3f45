// The amber bar under the status line while naming cannot work yet.
import type { EngineStatus } from '../state';
import { OLLAMA_DOWNLOAD_SITE } from './links';

export interface EngineBarProps {
  engineStatus: EngineStatus;
  engineMessage: string;
  provider: string;
  downloadPercent: number | null;
  downloadText: string;
  onDownload: () => void;
  onCheck: () => void;
}

export function engineBarText(status: EngineStatus, message: string, provider: string): string {
  if (status === 'no-model') return '灵序坊自带 AI 引擎，只差模型文件（共 3.2GB，只需下这一次，下完永久离线可用）。';
  if (message) return message;
  if (provider === 'ollama') return `没连上本机 Ollama：到 ${OLLAMA_DOWNLOAD_SITE} 装一个并保持运行。`;
  return '灵序坊靠本机 AI 读懂文件内容。';
}

export function EngineBar({ engineStatus, engineMessage, provider, downloadPercent, downloadText, onDownload, onCheck }: EngineBarProps) {
  // A finished download keeps its bar (100 %) until the flow lets go, even
  // when the check that follows already says "ready".
  const downloading = downloadPercent !== null;
  if (engineStatus !== 'no-model' && engineStatus !== 'down' && !downloading) return null;
  const missing = engineStatus === 'no-model' || downloading;
  return (
    <div
      data-engine-bar={missing ? 'no-model' : 'down'}
      className="mt-2 flex flex-wrap items-center gap-x-3 gap-y-1.5 rounded-lg border border-amber-200 bg-amber-50 px-3.5 py-2.5 text-xs"
    >
      <span className="font-medium text-amber-900">{missing ? '还差一步：下载 AI 模型' : '本地 AI 没启动'}</span>
      <span className="max-w-xl text-amber-700">{engineBarText(missing ? 'no-model' : engineStatus, engineMessage, provider)}</span>
      <span className="ml-auto">
        {missing ? (
          downloadPercent === null ? (
            <button
              type="button"
              onClick={onDownload}
              className="rounded-md bg-amber-900 px-2.5 py-1 font-medium text-white transition-colors hover:bg-amber-800"
            >
              下载 AI 模型
            </button>
          ) : (
            <span data-download-progress className="inline-block py-1 tabular-nums text-amber-900">
              {downloadText} {downloadPercent}%
            </span>
          )
        ) : (
          <button
            type="button"
            onClick={onCheck}
            className="font-medium text-amber-900 underline transition-colors hover:text-amber-700"
          >
            重新检测
          </button>
        )}
      </span>
    </div>
  );
}
