// The people of the batch after a scan: a card per person, a strip per merge
// suggestion and a card for the group photos.
import type { FileItem } from '../batch/types';
import { INPUT_CLASS } from '../app/components';
import type { ClusterFaceRef, FaceCluster, FaceCounts, MergeSuggestion } from './types';

export interface FacesPanelProps {
  clusters: readonly FaceCluster[];
  soloClusters: readonly FaceCluster[];
  groupOnlyClusters: readonly FaceCluster[];
  groupPhotoIdxs: readonly number[];
  groupPhotoSet: ReadonlySet<number>;
  showGroupOnlyPeople: boolean;
  faceCounts: FaceCounts;
  suggestions: readonly MergeSuggestion[];
  peopleCount: number;
  nameInputs: Readonly<Record<string, string>>;
  items: readonly FileItem[];
  onOpenPeople(): void;
  onCollapse(): void;
  onToggleGroupOnly(): void;
  onPreview(face: ClusterFaceRef): void;
  onNameInput(id: string, text: string): void;
  onName(id: string): void;
  onConfirmSuspect(id: string): void;
  onRejectSuspect(id: string): void;
  onClearName(id: string): void;
  onDismiss(id: string): void;
  onReview(id: string): void;
  onMovePerson(id: string): void;
  onMoveGroupPhotos(): void;
  onMerge(aId: string, bId: string): void;
  onDismissMerge(aId: string, bId: string): void;
}

/** The face shown for a cluster: the one its cover came from, else its first. */
export function shownFace(c: FaceCluster): ClusterFaceRef | undefined {
  return c.faces.find((f) => !!c.cover && f.thumb === c.cover) ?? c.faces[0];
}

/** The card's info line. */
export function clusterInfo(c: FaceCluster, groupPhotoSet: ReadonlySet<number>): string {
  const group = c.fileIdxs.filter((i) => groupPhotoSet.has(i)).length;
  const single = c.fileIdxs.length - group;
  let line = single > 0 ? `单人照 ${single} 张` : '只在合影里';
  if (group > 0) line += single > 0 ? ` · 合影 ${group} 张` : ` ${group} 张`;
  if (c.score) line += ` · 已认识（${c.score.toFixed(2)}）`;
  return line;
}

export function suggestionText(a: FaceCluster, b: FaceCluster): string {
  if (a.name && b.name) return `「${a.name}」和「${b.name}」可能是同一个人`;
  if (a.name || b.name) return `「${a.name || b.name}」和另一组未命名的人可能是同一个人`;
  return '下面这两张脸可能是同一个人';
}

function Face({ src, size, title, onClick }: { src?: string; size: number; title: string; onClick?: () => void }) {
  return (
    <button
      type="button"
      title={title}
      onClick={onClick}
      className="shrink-0 overflow-hidden rounded-full border border-zinc-200 bg-zinc-100"
      style={{ width: size, height: size }}
    >
      {src ? <img src={src} alt="" className="h-full w-full object-cover" /> : null}
    </button>
  );
}

const QUIET = 'rounded-md border border-zinc-200 bg-white px-2 py-1 text-xs text-zinc-600 transition-colors hover:bg-zinc-50 disabled:cursor-not-allowed disabled:text-zinc-300';
const DARK = 'rounded-md bg-zinc-900 px-2.5 py-1 text-xs font-medium text-white transition-colors hover:bg-zinc-700 disabled:cursor-not-allowed disabled:bg-zinc-200';

function SuggestionStrip(p: { s: MergeSuggestion; a: FaceCluster; b: FaceCluster; items: readonly FileItem[]; panel: FacesPanelProps }) {
  const faces = [shownFace(p.a), shownFace(p.b)];
  return (
    <div data-testid="merge-suggestion" className="flex flex-wrap items-center gap-4 rounded-lg border border-amber-200 bg-amber-50 px-4 py-3">
      <div className="flex items-start gap-3">
        {faces.map((f, k) => (
          <div key={k} className="flex w-16 flex-col items-center gap-1">
            <Face src={f?.thumb} size={48} title="点我放大看（脸 + 整张照片）" onClick={() => f && p.panel.onPreview(f)} />
            <span className="w-full truncate text-center text-[10px] text-zinc-500">{(f && p.items[f.idx]?.name) || '—'}</span>
          </div>
        ))}
      </div>
      <div className="min-w-0 flex-1">
        <p className="text-sm text-amber-900">{suggestionText(p.a, p.b)}</p>
        <p className="mt-0.5 text-xs text-amber-700">相似度 {Math.round(p.s.score * 100)}% · 点脸可放大核对</p>
      </div>
      <div className="flex items-center gap-2">
        <button type="button" className={DARK} title="合并成同一个人：两拨照片归到一起，人物库特征也合并" onClick={() => p.panel.onMerge(p.s.aId, p.s.bId)}>
          是同一个人 · 合并
        </button>
        <button type="button" className={QUIET} title="这两个不是同一个人，不再提示" onClick={() => p.panel.onDismissMerge(p.s.aId, p.s.bId)}>
          不是
        </button>
      </div>
    </div>
  );
}

function ClusterCard({ c, p }: { c: FaceCluster; p: FacesPanelProps }) {
  const single = c.fileIdxs.filter((i) => !p.groupPhotoSet.has(i)).length;
  const typed = p.nameInputs[c.id] ?? '';
  const face = shownFace(c);
  return (
    <div data-testid="face-card" data-cluster={c.id} className="flex w-[240px] shrink-0 flex-col gap-2 rounded-lg border border-zinc-200 bg-white p-3">
      <div className="flex items-center gap-2.5">
        <Face src={c.cover} size={40} title="点我放大看（脸 + 整张照片）" onClick={() => face && p.onPreview(face)} />
        <div className="min-w-0 flex-1">
          <p className={`truncate text-sm font-medium ${c.name ? 'text-zinc-900' : 'text-zinc-400'}`}>{c.name || '未命名'}</p>
          <p className="text-[11px] leading-snug text-zinc-400">{clusterInfo(c, p.groupPhotoSet)}</p>
        </div>
      </div>
      <div className="flex items-center gap-1.5">
        <button type="button" className={QUIET} title="逐张看这个人这一批里的每一张脸，把不是本人的挑出来" onClick={() => p.onReview(c.id)}>
          看人脸
        </button>
        <button type="button" className={QUIET} title="这不是人脸（比如风景照误检），删掉且以后不再识别出来" onClick={() => p.onDismiss(c.id)}>
          ✕
        </button>
      </div>
      {!c.name && c.suspect ? (
        <div className="flex items-center gap-1.5 rounded-md bg-amber-50 px-2 py-1.5 text-xs text-amber-800">
          <span className="min-w-0 flex-1 truncate">
            疑似「{c.suspect.name}」· {Math.round(c.suspect.score * 100)}%
          </span>
          <button type="button" className={DARK} title="确认是她：把这张脸收进人物库，下次自动认出来" onClick={() => p.onConfirmSuspect(c.id)}>
            是本人
          </button>
          <button type="button" className={QUIET} title="不是她，以后也不再提示这个猜测" onClick={() => p.onRejectSuspect(c.id)}>
            不是
          </button>
        </div>
      ) : null}
      {c.name ? (
        <div className="flex items-center gap-1.5">
          <button
            type="button"
            className={`${QUIET} min-w-0 flex-1 truncate`}
            disabled={single === 0}
            title={
              single > 0 ? `把这 ${single} 张单人照移到「${c.name}」子文件夹（合影不参与，走「合影」组）` : '这个人只在合影里出现，合影请用「合影」组统一移动'
            }
            onClick={() => p.onMovePerson(c.id)}
          >
            移到「{c.name}」文件夹{single > 0 ? `（${single} 张）` : ''}
          </button>
          <button type="button" className="px-1 text-xs text-zinc-400 hover:text-zinc-600" onClick={() => p.onClearName(c.id)}>
            取消
          </button>
        </div>
      ) : (
        <div className="flex items-center gap-1.5">
          <input
            className={`${INPUT_CLASS} h-8 min-w-0 flex-1 text-sm`}
            placeholder="名字"
            value={typed}
            onChange={(e) => p.onNameInput(c.id, e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') p.onName(c.id);
            }}
          />
          <button type="button" className={DARK} disabled={!typed.trim()} onClick={() => p.onName(c.id)}>
            好
          </button>
        </div>
      )}
    </div>
  );
}

export function FacesPanel(p: FacesPanelProps) {
  if (!p.clusters.length && !p.groupPhotoIdxs.length) return null;
  const byId = new Map(p.clusters.map((c) => [c.id, c]));
  const strips = p.suggestions.filter((s) => byId.has(s.aId) && byId.has(s.bId));
  const cards = p.showGroupOnlyPeople ? [...p.soloClusters, ...p.groupOnlyClusters] : p.soloClusters;
  const g = p.groupPhotoIdxs.length;
  return (
    <section data-testid="faces-panel" className="flex flex-col gap-3 rounded-xl border border-zinc-200 bg-white px-5 py-4 shadow-card">
      <div className="flex flex-wrap items-baseline gap-x-3 gap-y-1">
        <h2 className="text-sm font-semibold text-zinc-900">
          这批里的 {p.clusters.length} 个人{g > 0 ? ` + ${g} 张合影` : ''}
        </h2>
        <span className="text-xs text-zinc-400">{p.faceCounts.faces} 张脸 · 起个名字，他/她的照片就都带上了</span>
        {/* Shown with an empty library too: its dialog is where a backup is imported. */}
        <button type="button" className="text-xs text-violet-600 hover:underline" onClick={p.onOpenPeople}>
          人物库 {p.peopleCount} 人 · 管理
        </button>
        <button type="button" className="ml-auto text-xs text-zinc-400 hover:text-zinc-600" onClick={p.onCollapse}>
          收起
        </button>
      </div>
      {strips.map((s) => (
        <SuggestionStrip key={`${s.aId}|${s.bId}`} s={s} a={byId.get(s.aId)!} b={byId.get(s.bId)!} items={p.items} panel={p} />
      ))}
      <div className="flex gap-3 overflow-x-auto pb-1">
        {cards.map((c) => (
          <ClusterCard key={c.id} c={c} p={p} />
        ))}
        {p.groupOnlyClusters.length ? (
          <button
            type="button"
            onClick={p.onToggleGroupOnly}
            className="flex w-[200px] shrink-0 flex-col items-center justify-center gap-1 rounded-lg border border-dashed border-zinc-300 px-3 py-3 text-center text-xs text-zinc-500 hover:bg-zinc-50"
          >
            <span>
              {p.showGroupOnlyPeople ? '▲ 收起' : '▼ 展开'} 只在合影里的 {p.groupOnlyClusters.length} 个人
              <br />
              <span className="text-[11px] text-zinc-400">（没有单人照可单独归类）</span>
            </span>
          </button>
        ) : null}
        {g > 0 ? (
          <div data-testid="group-photo-card" className="flex w-[200px] shrink-0 flex-col gap-2 rounded-lg border border-dashed border-zinc-300 p-3">
            <div className="flex items-center gap-2.5">
              <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-zinc-100 text-xs text-zinc-600">合影</span>
              <div className="min-w-0">
                <p className="text-sm font-medium text-zinc-900">合影照片</p>
                <p className="text-[11px] text-zinc-400">{g} 张 · 两张以上人脸</p>
              </div>
            </div>
            <button type="button" className={QUIET} title={`把这 ${g} 张合影移到「合影」子文件夹`} onClick={p.onMoveGroupPhotos}>
              移到「合影」文件夹
            </button>
          </div>
        ) : null}
      </div>
    </section>
  );
}
