// Geometry of detected faces: quality score, overlap and the tiles of large
// previews. Pure, so the rules are testable without the networks.

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

const clamp = (v: number) => Math.min(1, Math.max(0, v));
const dist = (a: Point, b: Point) => Math.hypot(a.x - b.x, a.y - b.y);

/**
 * 0 to 1 from the detector's score, the face's size and, from the 68
 * landmarks, how frontal and well formed the face is. The box is in preview
 * pixels; landmarks as the network gave them.
 */
export function faceQuality(box: Box, score: number, landmarks?: readonly (Point | undefined)[] | null): number {
  const detector = clamp((score - 0.35) / 0.6);
  const size = clamp((Math.sqrt(box.width * box.height) - 40) / 120);
  const base = detector * 0.4 + size * 0.6;
  const pts = landmarks ?? [];
  const L = pts[36];
  const R = pts[42];
  const N = pts[30];
  const M = pts[48];
  if (pts.length < 68 || !L || !R || !N || !M) return base * 0.85;
  const e = dist(L, R);
  if (e < 4) return 0;

  const roll = Math.abs(Math.atan2(R.y - L.y, R.x - L.x));
  const rollScore = Math.max(0, 1 - roll / 0.6);
  const C = { x: (L.x + R.x) / 2, y: (L.y + R.y) / 2 };
  const noseBelow = N.y > C.y ? 1 : 0;
  const yawScore = noseBelow * Math.max(0, 1 - Math.abs(N.x - C.x) / e / 0.45);
  const mouthBelow = M.y > N.y ? 1 : 0;
  const aspect = box.width / Math.max(1, box.height);
  const boxShape = aspect > 2.2 || aspect < 0.35 ? 0 : 1;
  const pose = rollScore * 0.35 + yawScore * 0.35 + mouthBelow * 0.2 + boxShape * 0.1;

  let minX = Infinity;
  let maxX = -Infinity;
  let minY = Infinity;
  let maxY = -Infinity;
  for (const p of pts) {
    if (!p) continue;
    minX = Math.min(minX, p.x);
    maxX = Math.max(maxX, p.x);
    minY = Math.min(minY, p.y);
    maxY = Math.max(maxY, p.y);
  }
  const rx = (maxX - minX) / Math.max(1, box.width);
  const ry = (maxY - minY) / Math.max(1, box.height);
  const fitsBox = rx > 0.3 && rx < 1.6 && ry > 0.3 && ry < 1.6 ? 1 : 0;
  const h = Math.max(1, maxY - minY);
  const noseAt = (N.y - minY) / h;
  const mouthAt = (M.y - minY) / h;
  const eyesAt = (C.y - minY) / h;
  const partsInPlace = noseAt > 0.25 && noseAt < 0.7 && mouthAt > 0.55 && mouthAt < 0.98 ? 1 : 0;
  const eyesInPlace = eyesAt > 0.15 && eyesAt < 0.6 ? 1 : 0;
  const landmarkTerm = fitsBox * 0.4 + partsInPlace * 0.4 + eyesInPlace * 0.2;

  return base * 0.3 + pose * 0.35 + landmarkTerm * 0.35;
}

/** Intersection over union; 0 for boxes that do not overlap. */
export function boxIoU(a: Box, b: Box): number {
  const w = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x);
  const h = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y);
  if (w <= 0 || h <= 0) return 0;
  const inter = w * h;
  const div = a.width * a.height + b.width * b.height - inter;
  return div > 0 ? inter / div : 0;
}

/** Best first; a face overlapping a kept one by more than 0.3 IoU is a copy of it. */
export function dropOverlappingFaces<F extends { box: Box; quality: number }>(faces: readonly F[]): F[] {
  const sorted = faces.map((f, i) => ({ f, i })).sort((a, b) => b.f.quality - a.f.quality || a.i - b.i);
  const kept: F[] = [];
  for (const { f } of sorted) if (!kept.some((k) => boxIoU(k.box, f.box) > 0.3)) kept.push(f);
  return kept;
}

/** Previews with both sides above this are also searched in tiles. */
export const TILE_MIN_SIDE = 1200;
/** A tile's longer side is drawn at most this long. */
export const TILE_MAX_SIDE = 1400;

export interface Tile {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Four overlapping quarters (top-left, top-right, bottom-left, bottom-right); none for smaller previews. */
export function previewTiles(W: number, H: number): Tile[] {
  if (!(W > TILE_MIN_SIDE && H > TILE_MIN_SIDE)) return [];
  const cw = Math.floor(W / 2);
  const ch = Math.floor(H / 2);
  const tiles: Tile[] = [];
  for (const [c, r] of [
    [0, 0],
    [1, 0],
    [0, 1],
    [1, 1],
  ]) {
    const left = Math.max(0, Math.floor(c * cw - 0.25 * cw));
    const top = Math.max(0, Math.floor(r * ch - 0.25 * ch));
    const right = Math.min(W, Math.ceil((c + 1) * cw + 0.25 * cw));
    const bottom = Math.min(H, Math.ceil((r + 1) * ch + 0.25 * ch));
    const width = right - left;
    const height = bottom - top;
    if (width < 64 || height < 64) continue;
    tiles.push({ left, top, width, height });
  }
  return tiles;
}

/** The factor a tile is drawn at, and its canvas size. */
export function tileScale(tile: Tile): { s: number; width: number; height: number } {
  const s = Math.min(1, TILE_MAX_SIDE / Math.max(tile.width, tile.height));
  return { s, width: Math.max(1, Math.round(tile.width * s)), height: Math.max(1, Math.round(tile.height * s)) };
}

/** Maps a box found in a picture drawn at scale s from (left, top) of the preview. */
export function toPreviewBox(box: Box, s: number, left: number, top: number): Box {
  return { x: box.x / s + left, y: box.y / s + top, width: box.width / s, height: box.height / s };
}

/** The square a face's thumbnail shows: 1.25 × the box's longer side, on the box's centre. */
export function thumbSquare(box: Box): { sx: number; sy: number; side: number } {
  const side = 1.25 * Math.max(box.width, box.height);
  return { sx: box.x + box.width / 2 - side / 2, sy: box.y + box.height / 2 - side / 2, side };
}

export const THUMB_SIDE = 64;
export const THUMB_QUALITY = 0.72;

/** A 2D canvas, on the page or off it. */
export interface CanvasLike {
  width: number;
  height: number;
  getContext(kind: '2d'): { drawImage(...args: any[]): void } | null;
}

/** Draws the face's thumbnail square of a picture onto the canvas, scaled to the thumbnail's side. */
export function drawThumbnail(canvas: CanvasLike, picture: CanvasImageSource, box: Box): boolean {
  canvas.width = THUMB_SIDE;
  canvas.height = THUMB_SIDE;
  const g = canvas.getContext('2d');
  if (!g) return false;
  const { sx, sy, side } = thumbSquare(box);
  g.drawImage(picture, sx, sy, side, side, 0, 0, THUMB_SIDE, THUMB_SIDE);
  return true;
}
