import { describe, expect, it } from 'vitest';
import { boxIoU, dropOverlappingFaces, faceQuality, previewTiles, thumbSquare, tileScale, toPreviewBox, type Point } from './quality';

/** 68 landmarks of an upright, frontal face in a 100 × 100 box at the origin. */
function landmarks(over: Record<number, Point> = {}): Point[] {
  const pts: Point[] = Array.from({ length: 68 }, () => ({ x: 50, y: 50 }));
  pts[0] = { x: 10, y: 20 };
  pts[1] = { x: 90, y: 100 };
  pts[36] = { x: 30, y: 40 };
  pts[42] = { x: 60, y: 40 };
  pts[30] = { x: 45, y: 60 };
  pts[48] = { x: 35, y: 80 };
  for (const [k, p] of Object.entries(over)) pts[Number(k)] = p;
  return pts;
}
const box = { x: 0, y: 0, width: 100, height: 100 };

describe('faceQuality', () => {
  // Base for score 0.95 and a 100 px face: 1 × 0.4 + 0.5 × 0.6 = 0.7.
  it.each([
    ['a frontal, well-formed face', box, landmarks(), 0.7 * 0.3 + 0.35 + 0.35],
    ['the nose half the allowed yaw off centre', box, landmarks({ 30: { x: 45 + 6.75, y: 60 } }), 0.7 * 0.3 + (0.35 + 0.175 + 0.2 + 0.1) * 0.35 + 0.35],
    // No yaw score, and the nose sits too high among the landmarks.
    ['a nose above the eyes', box, landmarks({ 30: { x: 45, y: 30 } }), 0.7 * 0.3 + (0.35 + 0 + 0.2 + 0.1) * 0.35 + (0.4 + 0 + 0.2) * 0.35],
    ['eyes closer than 4 px', box, landmarks({ 42: { x: 33.9, y: 40 } }), 0],
    ['no landmarks', box, undefined, 0.7 * 0.85],
    ['fewer than 68 landmarks', box, landmarks().slice(0, 60), 0.7 * 0.85],
    ['a missing eye corner', box, Object.assign(landmarks(), { 36: undefined }), 0.7 * 0.85],
  ])('%s', (_, b, pts, want) => {
    expect(faceQuality(b, 0.95, pts as Point[] | undefined)).toBeCloseTo(want, 10);
  });

  it('clamps the detector and size terms', () => {
    expect(faceQuality({ x: 0, y: 0, width: 30, height: 30 }, 0.2)).toBe(0);
    expect(faceQuality({ x: 0, y: 0, width: 400, height: 400 }, 1.5)).toBeCloseTo(0.85, 10);
  });

  it('a box aspect of exactly 2.2 is still a face shape, a wider one is not', () => {
    const at = (w: number) => faceQuality({ x: 0, y: 0, width: w, height: 100 }, 0.95, landmarks());
    expect(at(220) - at(221)).toBeGreaterThan(0.1 * 0.35 - 0.001);
    expect(at(219) - at(220)).toBeLessThan(0.001);
  });
});

describe('overlapping detections', () => {
  const b = (x: number, y: number, w: number, h: number) => ({ x, y, width: w, height: h });

  it.each([
    ['apart', b(0, 0, 10, 10), b(20, 0, 10, 10), 0],
    ['touching', b(0, 0, 10, 10), b(10, 0, 10, 10), 0],
    ['one inside the other', b(0, 0, 10, 10), b(0, 0, 10, 3), 0.3],
    ['the same', b(5, 5, 10, 10), b(5, 5, 10, 10), 1],
    ['empty boxes', b(0, 0, 0, 0), b(0, 0, 0, 0), 0],
  ])('IoU of boxes %s', (_, a, c, want) => {
    expect(boxIoU(a, c)).toBe(want);
  });

  it('keeps the best copy, both faces at exactly 0.3 overlap, and collection order among equals', () => {
    const faces = [
      { id: 'tile copy', box: b(1, 0, 10, 10), quality: 0.6 },
      { id: 'whole', box: b(0, 0, 10, 10), quality: 0.8 },
      { id: 'neighbour', box: b(0, 0, 10, 3), quality: 0.7 },
      { id: 'twin a', box: b(100, 0, 10, 10), quality: 0.5 },
      { id: 'twin b', box: b(100, 0, 10, 10), quality: 0.5 },
    ];
    expect(dropOverlappingFaces(faces).map((f) => f.id)).toEqual(['whole', 'neighbour', 'twin a']);
  });
});

describe('tiles of a large preview', () => {
  it.each([
    ['1200 × 3000: one side not above 1200', 1200, 3000, 0],
    ['3000 × 1200', 3000, 1200, 0],
    ['1201 × 1201', 1201, 1201, 4],
  ])('%s', (_, w, h, n) => {
    expect(previewTiles(w, h)).toHaveLength(n);
  });

  it('four overlapping quarters of a 2048 × 1536 preview, in reading order', () => {
    expect(previewTiles(2048, 1536)).toEqual([
      { left: 0, top: 0, width: 1280, height: 960 },
      { left: 768, top: 0, width: 1280, height: 960 },
      { left: 0, top: 576, width: 1280, height: 960 },
      { left: 768, top: 576, width: 1280, height: 960 },
    ]);
  });

  it('a tile is drawn at most 1400 px long, and its boxes map back into the preview', () => {
    expect(tileScale({ left: 0, top: 0, width: 1280, height: 960 })).toEqual({ s: 1, width: 1280, height: 960 });
    expect(tileScale({ left: 0, top: 0, width: 2800, height: 1001 })).toEqual({ s: 0.5, width: 1400, height: 501 });
    expect(toPreviewBox({ x: 10, y: 20, width: 30, height: 40 }, 0.5, 100, 200)).toEqual({ x: 120, y: 240, width: 60, height: 80 });
  });

  it('a thumbnail shows 1.25 × the longer side around the box centre', () => {
    expect(thumbSquare({ x: 100, y: 100, width: 80, height: 40 })).toEqual({ sx: 90, sy: 70, side: 100 });
  });
});
