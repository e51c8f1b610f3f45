import { Icon, INPUT_CLASS } from '../components';
import { batchNotesTexts } from './rules';

export interface BatchNotesProps {
  open: boolean;
  batchBackground: string;
  mainPerson: string;
  onToggle(open: boolean): void;
  onBackground(text: string): void;
  onMainPerson(text: string): void;
}

export function BatchNotesPill({ open, batchBackground, mainPerson, onToggle }: BatchNotesProps) {
  const t = batchNotesTexts(batchBackground, mainPerson);
  if (!open && !t.typed) {
    return (
      <button
        type="button"
        data-testid="notes-pill"
        title="补充这批照片的场合背景和主角，AI 会按它来命名"
        onClick={() => onToggle(true)}
        className="inline-flex h-7 items-center whitespace-nowrap rounded-full border border-dashed border-zinc-300 px-3 text-xs text-zinc-500 transition-colors hover:border-zinc-400 hover:text-zinc-700"
      >
        ＋ 本批补充说明
      </button>
    );
  }
  return (
    <button
      type="button"
      data-testid="notes-pill"
      title={t.title}
      onClick={() => onToggle(!open)}
      className="inline-flex h-7 min-w-0 max-w-[320px] items-center gap-1.5 rounded-full border border-zinc-200 bg-white px-3 text-xs text-zinc-700 transition-colors hover:border-zinc-300"
    >
      <span className="whitespace-nowrap">本批补充说明</span>
      {t.typed ? <span className="min-w-0 truncate text-zinc-400">{t.summary}</span> : null}
      <Icon name={open ? 'up' : 'down'} className="h-3.5 w-3.5 shrink-0" />
    </button>
  );
}

export interface BatchNotesPanelProps extends BatchNotesProps {
  nameShapeSample: string;
  lockedActivity: string;
  lockedScene: string;
}

export function BatchNotesPanel(p: BatchNotesPanelProps) {
  const typed = batchNotesTexts(p.batchBackground, p.mainPerson).typed;
  return (
    <div data-testid="notes-panel" className="rounded-xl border border-zinc-200 bg-white px-4 py-3 shadow-card">
      <div className="grid grid-cols-1 gap-3 sm:grid-cols-2">
        <label className="block">
          <span className="text-[11px] text-zinc-400">本批场景背景（可选）</span>
          <input
            className={`${INPUT_CLASS} mt-1`}
            value={p.batchBackground}
            placeholder="这是什么场合：例「商场开业活动现场」"
            onChange={(e) => p.onBackground(e.target.value)}
          />
        </label>
        <label className="block">
          <span className="text-[11px] text-zinc-400">
            本批主角（可选）{p.mainPerson.trim() ? <span className="text-zinc-300">· 整批都会带上</span> : null}
          </span>
          <input
            className={`${INPUT_CLASS} mt-1`}
            value={p.mainPerson}
            placeholder="例：「小美」，填称呼就行"
            onChange={(e) => p.onMainPerson(e.target.value)}
          />
        </label>
      </div>
      <div className="mt-2.5 flex flex-wrap items-center gap-x-2 gap-y-1 text-[11px]">
        <span className="text-zinc-500">
          名字长相：<span className="rounded bg-zinc-100 px-1.5 py-0.5 font-mono text-zinc-700">{p.nameShapeSample}</span>
        </span>
        {p.lockedActivity ? (
          <span className="text-emerald-600">· 活动已锁定「{p.lockedActivity}」，AI 不会再有婚庆 / 婚礼这类说法</span>
        ) : p.lockedScene ? (
          <span className="text-emerald-600">· 场景已锁定「{p.lockedScene}」，AI 只按这个场合写，不会改口成婚礼 / 毕业</span>
        ) : (
          <span className="text-zinc-300">· 背景里写清场合（如「开业活动现场」），AI 就按它命名，不会自己猜婚礼 / 毕业</span>
        )}
        {/[0-9]/.test(p.batchBackground) ? (
          <span className="text-zinc-400">· 地点按张判断：认得出这个地点的照片才带地点，混进来的别处照片不会硬套</span>
        ) : null}
        <span className="ml-auto flex gap-3">
          <button
            type="button"
            title="收起面板，填的内容保留，下次展开还在"
            className="text-zinc-400 transition-colors hover:text-zinc-700"
            onClick={() => p.onToggle(false)}
          >
            收起
          </button>
          {typed ? (
            <button
              type="button"
              title="把这两个框里填的内容清掉"
              className="text-zinc-400 transition-colors hover:text-zinc-700"
              onClick={() => {
                p.onBackground('');
                p.onMainPerson('');
              }}
            >
              清空
            </button>
          ) : null}
        </span>
      </div>
    </div>
  );
}
