import { Button, Icon } from '../components';
import { readablePath } from '../common/paths';
import { folderLabel } from './rules';

const FEATURES = [
  { icon: 'spark', title: 'AI 读懂内容', line: '照片、视频、文档自动改成「人物 + 场景」的好找名字' },
  { icon: 'face', title: '人脸识别分类', line: '认识过的人自动记脸，单人照、合影各归各的文件夹' },
  { icon: 'shield', title: '本地运行', line: '模型跑在你自己电脑上，文件内容绝不外上传' },
];

export interface EmptyStateProps {
  recentFolders: readonly string[];
  onChooseFolders(): void;
  onLoadFolder(path: string): void;
}

export function EmptyState({ recentFolders, onChooseFolders, onLoadFolder }: EmptyStateProps) {
  return (
    <div data-testid="empty-state" className="flex flex-1 items-center justify-center">
      <div className="mx-auto w-full max-w-2xl -translate-y-10 text-center">
        <div className="mx-auto flex h-14 w-14 items-center justify-center rounded-2xl bg-zinc-900 text-white">
          <Icon name="spark" className="h-6 w-6" />
        </div>
        <h1 className="mt-6 text-[30px] font-extrabold leading-9 tracking-tight text-zinc-900">文件名太乱？让 AI 帮你改清楚</h1>
        <p className="mt-3 text-base text-zinc-500">AI 会读懂文件内容（文档 / 图片 / 视频），自动改成清楚、好找的名字。</p>
        <div className="mt-6 flex justify-center">
          <Button primary icon="folder" onClick={onChooseFolders}>
            选择文件夹
          </Button>
        </div>
        <p className="mt-3 text-xs leading-5 text-zinc-400">
          也可以直接把照片、视频或整个文件夹<span className="font-medium text-zinc-500">拖进窗口</span>
          <br />
          可以一次选多个文件夹（按住 Ctrl 多选），一起改名
        </p>
        {recentFolders.length ? (
          <div className="mt-6">
            <p className="text-xs text-zinc-400">最近整理过</p>
            <div className="mt-2 flex flex-wrap justify-center gap-2">
              {recentFolders.slice(0, 4).map((f) => (
                <button
                  key={f}
                  type="button"
                  title={readablePath(f)}
                  onClick={() => onLoadFolder(f)}
                  className="inline-flex h-7 items-center gap-1.5 rounded-full border border-zinc-200 bg-white px-3 text-xs text-zinc-600 transition-colors hover:border-zinc-300 hover:bg-zinc-50"
                >
                  <Icon name="folder" className="h-3.5 w-3.5 shrink-0" />
                  <span className="max-w-[220px] truncate">{readablePath(folderLabel(f))}</span>
                </button>
              ))}
            </div>
          </div>
        ) : null}
        <div className="mt-10 grid grid-cols-1 gap-3 text-left sm:grid-cols-3">
          {FEATURES.map((f) => (
            <div key={f.title} className="rounded-xl border border-zinc-200 bg-white p-4 shadow-card">
              <div className="flex h-8 w-8 items-center justify-center rounded-lg bg-zinc-900 text-white">
                <Icon name={f.icon} />
              </div>
              <p className="mt-3 text-sm font-semibold text-zinc-900">{f.title}</p>
              <p className="mt-1 text-xs leading-5 text-zinc-500">{f.line}</p>
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
