// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { FacesPanel, clusterInfo, shownFace, suggestionText, type FacesPanelProps } from './FacesPanel';
import type { ClusterFaceRef, FaceCluster } from './types';

const face = (idx: number, thumb: string): ClusterFaceRef => ({ idx, thumb, main: true, quality: 0.9, descriptor: [1] });
const cluster = (id: string, name: string, fileIdxs: number[], extra: Partial<FaceCluster> = {}): FaceCluster => ({
  id,
  name,
  score: 0,
  cover: '',
  fileIdxs,
  mainFileIdxs: fileIdxs,
  vectors: [],
  faces: fileIdxs.map((i) => face(i, `t${i}`)),
  ...extra,
});

const nothing = () => {};
function props(clusters: FaceCluster[], groupPhotoIdxs: number[], extra: Partial<FacesPanelProps> = {}): FacesPanelProps {
  const group = new Set(groupPhotoIdxs);
  const solo = clusters.filter((c) => c.fileIdxs.some((i) => !group.has(i)));
  return {
    clusters,
    soloClusters: solo,
    groupOnlyClusters: clusters.filter((c) => !solo.includes(c)),
    groupPhotoIdxs,
    groupPhotoSet: group,
    showGroupOnlyPeople: false,
    faceCounts: { faces: 5, photos: 3 },
    suggestions: [],
    peopleCount: 0,
    nameInputs: {},
    items: [],
    onOpenPeople: nothing,
    onCollapse: nothing,
    onToggleGroupOnly: nothing,
    onPreview: nothing,
    onNameInput: nothing,
    onName: nothing,
    onConfirmSuspect: nothing,
    onRejectSuspect: nothing,
    onClearName: nothing,
    onDismiss: nothing,
    onReview: nothing,
    onMovePerson: nothing,
    onMoveGroupPhotos: nothing,
    onMerge: nothing,
    onDismissMerge: nothing,
    ...extra,
  };
}
const plain = (html: string) => html.replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ');

describe('the faces panel', () => {
  it.each([
    [cluster('c', '', [0, 1, 2]), [2], '单人照 2 张 · 合影 1 张'],
    [cluster('c', '', [2, 3]), [2, 3], '只在合影里 2 张'],
    [cluster('c', '', [0], { score: 0.956 }), [], '单人照 1 张 · 已认识（0.96）'],
  ])('card line of %#', (c, groups, want) => {
    expect(clusterInfo(c, new Set(groups))).toBe(want);
  });

  it.each([
    ['小明', '小红', '「小明」和「小红」可能是同一个人'],
    ['', '小红', '「小红」和另一组未命名的人可能是同一个人'],
    ['', '', '下面这两张脸可能是同一个人'],
  ])('suggestion text for %j and %j', (a, b, want) => {
    expect(suggestionText(cluster('a', a, [0]), cluster('b', b, [1]))).toBe(want);
  });

  it('shows the face its cover came from', () => {
    const c = cluster('c', '', [0, 1], { cover: 't1' });
    expect(shownFace(c)?.idx).toBe(1);
    expect(shownFace({ ...c, cover: 'gone' })?.idx).toBe(0);
  });

  it('a batch whose faces all sit in group photos: header, no cards until expanded, the group card', () => {
    const people = [cluster('c_1', '小明', [0, 1]), cluster('c_2', '', [0])];
    const closed = plain(renderToStaticMarkup(<FacesPanel {...props(people, [0, 1])} />));
    expect(closed).toContain('这批里的 2 个人 + 2 张合影');
    expect(closed).toContain('5 张脸 · 起个名字，他/她的照片就都带上了');
    // An empty library still leads to its dialog, where a backup can be imported.
    expect(closed).toContain('人物库 0 人 · 管理');
    expect(closed).toContain('▼ 展开 只在合影里的 2 个人 （没有单人照可单独归类）');
    expect(closed).toContain('合影照片 2 张 · 两张以上人脸');
    expect(closed).not.toContain('data-testid="face-card"');
    const open = renderToStaticMarkup(<FacesPanel {...props(people, [0, 1], { showGroupOnlyPeople: true, peopleCount: 4 })} />);
    expect(open.match(/data-testid="face-card"/g)).toHaveLength(2);
    expect(plain(open)).toContain('▲ 收起');
    expect(plain(open)).toContain('人物库 4 人 · 管理');
    // The named one only in group photos cannot be moved on its own.
    expect(open).toMatch(/disabled="" title="这个人只在合影里出现，合影请用「合影」组统一移动">移到「小明」文件夹<\/button>/);
  });

  it('drops a suggestion whose cluster is gone and draws nothing without faces', () => {
    const people = [cluster('c_1', '', [0]), cluster('c_2', '', [1])];
    const suggestions = [
      { aId: 'c_1', bId: 'c_2', score: 0.934 },
      { aId: 'c_1', bId: 'c_9', score: 0.95 },
    ];
    const html = renderToStaticMarkup(<FacesPanel {...props(people, [], { suggestions })} />);
    expect(html.match(/data-testid="merge-suggestion"/g)).toHaveLength(1);
    expect(plain(html)).toContain('相似度 93% · 点脸可放大核对');
    expect(renderToStaticMarkup(<FacesPanel {...props([], [])} />)).toBe('');
  });

  it('an unnamed cluster with a guess offers it; one whose name was removed keeps its score', () => {
    const html = plain(
      renderToStaticMarkup(<FacesPanel {...props([cluster('c_1', '', [0], { score: 0.97, suspect: { name: '小红', score: 0.874 } })], [])} />),
    );
    expect(html).toContain('未命名 单人照 1 张 · 已认识（0.97）');
    expect(html.replace(/\s+/g, '')).toContain('疑似「小红」·87%是本人不是');
  });
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('the panel while the user works in it', () => {
  const el = document.createElement('div');
  document.body.append(el);
  const root = createRoot(el);
  const show = (p: FacesPanelProps) => act(() => root.render(<FacesPanel {...p} />));
  const shown = () =>
    [...el.querySelectorAll<HTMLElement>('[data-testid=face-card]')].map((c) => `${c.dataset.cluster}${c.closest('[data-gone]') ? ' gone' : ''}`);
  // The places of the live rows of a card, top to bottom.
  const rowsOf = (id: string) =>
    [...el.querySelectorAll(`[data-cluster="${id}"] > div`)].map((r) => (r.closest('[data-gone]') || r.matches('[data-gone]') ? 'gone' : r.querySelector('[data-move]') ? 'move' : r.querySelector('input') ? 'name' : r.querySelector('[data-suspect]') ? 'suspect' : 'row'));

  it('keeps every card and strip in its place until the panel is shown again; what went keeps its room', async () => {
    const a = cluster('c_0', '', [0, 1, 2], { suspect: { name: '小红', score: 0.9 } });
    const b = cluster('c_1', '', [3, 4, 5]);
    const c = cluster('c_2', '小贝', [6, 7]);
    const d = cluster('c_3', '', [8]);
    await show(props([a, b, c, d], [], { suggestions: [{ aId: 'c_1', bId: 'c_3', score: 0.93 }] }));
    expect(shown()).toEqual(['c_0', 'c_1', 'c_2', 'c_3']);
    expect(rowsOf('c_0')).toEqual(['row', 'row', 'suspect', 'name']);

    // c_0 confirmed as 小红 (sorted behind the unnamed c_1 of the same size), c_3 dismissed,
    // and a transfer made a new person: nothing already shown moves.
    const named = { ...a, name: '小红', suspect: undefined };
    const e = cluster('c_new_1', '小刚', [9]);
    await show(props([b, named, c, e], []));
    expect(shown()).toEqual(['c_0', 'c_1', 'c_2', 'c_3 gone', 'c_new_1']);
    // The guess and the name field keep their room; the move button comes below them.
    expect(rowsOf('c_0')).toEqual(['row', 'row', 'gone', 'gone', 'move']);
    expect(el.querySelectorAll('[data-testid=merge-suggestion]')).toHaveLength(1);
    expect(el.querySelector('[data-testid=merge-suggestion]')!.closest('[data-gone]')).not.toBeNull();

    // A new scan hides the panel; its end lays the cards out by the order rule again.
    await show(props([b, named, c, e], [], { scanning: true }));
    expect(el.querySelector('[data-testid=faces-panel]')).toBeNull();
    await show(props([b, named, c, e], []));
    expect(shown()).toEqual(['c_1', 'c_0', 'c_2', 'c_new_1']);
    expect(rowsOf('c_0')).toEqual(['row', 'row', 'move']);
    await act(() => root.unmount());
  });
});
