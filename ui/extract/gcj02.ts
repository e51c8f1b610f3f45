// The Chinese map service (AMap) works in GCJ-02, the offset coordinates
// required by Chinese law inside mainland China; EXIF gives WGS-84. Positions
// elsewhere, Hong Kong, Macau and Taiwan included, are not offset there.
import gcoord from 'gcoord';
import type { GpsPoint } from './types';

type Ring = ReadonlyArray<readonly [number, number]>;

// Coarse outline of China's borders as [longitude, latitude], offshore along
// the coast so that coastal islands fall inside; within some 30 km of a land
// border a position may be taken for the wrong side.
const CHINA: Ring = [
  [122.3, 53.6], [125.6, 53.2], [127.5, 49.9], [130.7, 48.9], [132.6, 47.8], [134.8, 48.4], [133.1, 45.1],
  [131.2, 44.9], [131.1, 42.9], [130.6, 42.3], [129.6, 42.4], [128.1, 41.4], [126.5, 41.7], [124.3, 39.9],
  [123.6, 38.8], [123.2, 37.2], [123.7, 31.0], [123.0, 28.0], [121.2, 25.9], [119.6, 24.2], [117.8, 22.5],
  [114.5, 21.6], [111.8, 17.8], [110.0, 17.6], [108.3, 18.2], [108.0, 21.45], [106.7, 22.0], [105.4, 23.3],
  [104.0, 22.8], [102.2, 22.4], [101.2, 21.1], [99.9, 21.9], [99.2, 22.1], [98.7, 23.9], [97.5, 23.9],
  [98.7, 25.6], [98.6, 27.5], [97.4, 28.3], [96.1, 29.4], [94.0, 29.0], [92.0, 27.8], [89.5, 28.1], [88.0, 27.9],
  [86.9, 28.0], [85.0, 28.6], [83.3, 29.6], [81.1, 30.2], [79.0, 31.0], [78.7, 32.5], [79.5, 34.0], [78.0, 35.5],
  [77.8, 35.7], [75.0, 37.0], [74.6, 37.3], [73.5, 38.5], [73.7, 39.5], [75.5, 40.5], [76.5, 40.4], [78.5, 41.5],
  [80.2, 42.2], [80.3, 44.9], [82.6, 45.3], [83.0, 47.2], [85.5, 47.0], [85.8, 48.5], [87.3, 49.2], [88.8, 48.1],
  [90.5, 47.0], [91.0, 45.5], [95.3, 44.3], [97.0, 42.7], [100.8, 42.6], [104.9, 41.6], [107.5, 42.4],
  [110.5, 42.6], [112.0, 43.7], [113.5, 44.8], [116.5, 46.4], [117.8, 46.6], [119.9, 46.7], [118.5, 47.9],
  [117.3, 47.7], [115.5, 48.1], [116.0, 48.9], [117.8, 49.6], [119.2, 50.3], [120.8, 52.6],
];

// Inside that outline but not offset: Taiwan with Penghu, Kinmen, Matsu, Hong Kong, Macau.
const NOT_MAINLAND: Ring[] = [
  [[119.2, 21.7], [122.4, 21.7], [122.4, 25.8], [121.3, 25.45], [120.3, 24.8], [119.2, 23.9]],
  [[118.22, 24.36], [118.52, 24.36], [118.52, 24.54], [118.22, 24.54]],
  [[119.9, 25.9], [120.55, 25.9], [120.55, 26.42], [119.9, 26.42]],
  [[113.82, 22.14], [113.9, 22.42], [114.0, 22.5], [114.05, 22.515], [114.1, 22.535], [114.16, 22.56],
    [114.23, 22.555], [114.3, 22.57], [114.52, 22.57], [114.52, 22.13]],
  [[113.525, 22.185], [113.54, 22.215], [113.56, 22.218], [113.605, 22.2], [113.605, 22.1], [113.55, 22.1], [113.53, 22.15]],
];

function inside(ring: Ring, lon: number, lat: number): boolean {
  let hit = false;
  for (let i = 0, j = ring.length - 1; i < ring.length; j = i++) {
    const [xi, yi] = ring[i];
    const [xj, yj] = ring[j];
    if (yi > lat !== yj > lat && lon < ((xj - xi) * (lat - yi)) / (yj - yi) + xi) hit = !hit;
  }
  return hit;
}

/** True for a WGS-84 position in mainland China, where GCJ-02 applies. */
export function isInMainlandChina(point: GpsPoint): boolean {
  const { lat, lon } = point;
  if (!Number.isFinite(lat) || !Number.isFinite(lon)) return false;
  return inside(CHINA, lon, lat) && !NOT_MAINLAND.some((ring) => inside(ring, lon, lat));
}

/** The position as the Chinese map service expects it: GCJ-02 in mainland China, else unchanged. */
export function toAmapCoordinates(point: GpsPoint): GpsPoint {
  if (!isInMainlandChina(point)) return point;
  const [lon, lat] = gcoord.transform([point.lon, point.lat], gcoord.WGS84, gcoord.GCJ02) as [number, number];
  return { lat, lon };
}
