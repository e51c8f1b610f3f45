// The file table and the detail panel: the search, the row shown in detail
// with its preview, the rows' marks and name inputs, and the grid's height.
import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import type { FileItem } from '../batch/types';
import { rememberCorrection } from '../naming/style';
import { PAGE_FLAGS } from './preview';
import { correctionOnBlur, rowMark, rowSearchText, rowSpinning, searchQueryOf, withTypedName, type VisibleRow } from './rules';
import { useGridFit } from './useGridFit';
import { errorText } from '../common/errors';

/** The detail panel's picture of a file: its preview, or why there is none. */
export interface DetailPicture {
  path: string;
  url: string;
  why?: string;
}

export interface TableWiring {
  items: FileItem[];
  itemsRef: { readonly current: readonly FileItem[] };
  setItems: Dispatch<SetStateAction<FileItem[]>>;
  finalNames: string[];
}

export function useTable(w: TableWiring) {
  const { items, itemsRef, setItems, finalNames } = w;
  const [searchText, setSearchText] = useState('');
  const [detailPath, setDetailPath] = useState<string | null>(null);
  // Kept with its path: a picture never shows under another file, even for the frame before the effect runs.
  // `url` is "" when no picture could be made; `why` then says why in words.
  const [detailPreview, setDetailPreview] = useState<DetailPicture | null>(null);
  const previewCache = useRef<Map<string, DetailPicture>>(new Map());
  const [tableGridEl, setTableGridEl] = useState<HTMLElement | null>(null);
  const [mainEl, setMainEl] = useState<HTMLElement | null>(null);

  const searchQuery = searchQueryOf(searchText);
  const searchTexts = useMemo(() => items.map((it, i) => rowSearchText(it, finalNames[i])), [items, finalNames]);
  const visibleRows = useMemo(() => {
    const rows: VisibleRow[] = [];
    items.forEach((it, i) => {
      if (!searchQuery || searchTexts[i].includes(searchQuery)) rows.push([it, i]);
    });
    return rows;
  }, [items, searchTexts, searchQuery]);
  const detailIndex = useMemo(() => (detailPath == null ? -1 : items.findIndex((it) => it.path === detailPath)), [items, detailPath]);
  const detailItem = detailIndex >= 0 ? items[detailIndex] : null;

  const onRowClick = useCallback((path: string) => setDetailPath((cur) => (cur === path ? null : path)), []);
  const onNameInput = useCallback((idx: number, text: string) => setItems((prev) => withTypedName(prev, idx, text)), [setItems]);
  const onNameBlur = useCallback(
    (idx: number, text: string) => {
      const c = correctionOnBlur(itemsRef.current[idx]?.aiName, text);
      if (c) rememberCorrection(c.ai, c.user);
    },
    [itemsRef],
  );

  // The detail panel's preview, extracted once per file for the life of the window.
  // A cached picture is read while rendering (below), so reopening a file paints
  // it in the same frame as the panel instead of one render later.
  useEffect(() => {
    setDetailPreview(null);
    if (detailPath == null || !itemsRef.current.some((it) => it.path === detailPath)) return;
    if (previewCache.current.has(detailPath)) return;
    let current = true;
    void import('../extract/preview')
      .then((m) => m.extractContent(detailPath))
      .then(
        (content) => {
          if (!current || !content.dataUrl) return;
          const picture = { path: detailPath, url: content.dataUrl };
          previewCache.current.set(detailPath, picture);
          setDetailPreview(picture);
        },
        (e: unknown) => {
          // A picture refused for its size (or unreadable) says so instead of showing nothing.
          if (!current) return;
          const picture = { path: detailPath, url: '', why: errorText(e) };
          previewCache.current.set(detailPath, picture);
          setDetailPreview(picture);
        },
      )
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [detailPath]);
  const detailPicture = detailItem ? (detailPreview?.path === detailPath ? detailPreview : previewCache.current.get(detailItem.path) ?? null) : null;

  useGridFit(tableGridEl, mainEl);

  return {
    searchText,
    setSearchText,
    searchQuery,
    visibleRows,
    detailPath,
    detailItem,
    detailFinalName: detailIndex >= 0 ? finalNames[detailIndex] ?? '' : '',
    detailPicture,
    setTableGridEl,
    setMainEl,
    onRowClick,
    onNameInput,
    onNameBlur,
  };
}

/** The mark and spinner of each row, from the row being named and the file being renamed. */
export function useRowMarks(generatingIdx: number | null, applyingPath: string | null) {
  const markOf = useCallback(
    (idx: number, it: FileItem) => rowMark(idx, it, { ringDemo: PAGE_FLAGS.ringDemo, generatingIdx, applyingPath }),
    [generatingIdx, applyingPath],
  );
  const spinningOf = useCallback(
    (idx: number, it: FileItem) => rowSpinning(idx, it, { ringDemo: PAGE_FLAGS.ringDemo, generatingIdx, applyingPath }),
    [generatingIdx, applyingPath],
  );
  return { markOf, spinningOf };
}
