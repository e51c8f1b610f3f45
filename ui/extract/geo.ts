// GPS position of a photo and the two place words made from it: a region
// (深圳南山) and a nearby landmark. Only coordinates leave the machine.
import { IS_DESKTOP } from '../shell/bridge';
import { fileUrl, readFile, readFileRange } from '../shell/fs';
import { AMAP_ORIGIN, NOMINATIM_ORIGIN, WIKIPEDIA_ZH_ORIGIN } from './hosts';
import { toAmapCoordinates } from './gcj02';
import type { GpsPoint } from './types';

export type { GpsPoint };

export interface PlaceInfo {
  region: string;
  landmark: string;
}

export const GEO_CACHE_LIMIT = 500;
export const GEO_MIN_GAP_MS = 1100;
export const GEO_TIMEOUT_MS = 8000;

// ---- GPS -------------------------------------------------------------------

function gpsOf(out: unknown): GpsPoint | null {
  const o = out as { latitude?: unknown; longitude?: unknown } | undefined;
  if (!o || typeof o.latitude !== 'number' || typeof o.longitude !== 'number') return null;
  if (!Number.isFinite(o.latitude) || !Number.isFinite(o.longitude)) return null;
  return { lat: o.latitude, lon: o.longitude };
}

/** Bytes read first for GPS: an EXIF segment starting in the first half ends within them. */
const GPS_HEAD_BYTES = 128 * 1024;

/** A JPEG whose "Exif" APP1 header lies in the first 64 KB. */
function hasJpegExifNearStart(head: Uint8Array): boolean {
  if (head.length < 4 || head[0] !== 0xff || head[1] !== 0xd8) return false;
  const end = Math.min(head.length - 6, 64 * 1024);
  for (let i = 2; i < end; i++) {
    if (head[i] === 0x45 && head[i + 1] === 0x78 && head[i + 2] === 0x69 && head[i + 3] === 0x66 && head[i + 4] === 0 && head[i + 5] === 0) return true;
  }
  return false;
}

/**
 * GPS position in a photo's EXIF, or null. In the window exifr reads the file
 * through the shell's streaming URL in ranges (the EXIF block sits at the
 * start), so a large photo is not read whole.
 */
export async function readExifGps(path: string): Promise<GpsPoint | null> {
  // Loaded on first use: the first screen needs no EXIF.
  const exifr = await import('exifr');
  // A JPEG's EXIF segment (at most 64 KB) starts near the top: one small read
  // serves it, where exifr's own reader would fetch far more of the file.
  try {
    const head = await readFileRange(path, 0, GPS_HEAD_BYTES);
    if (hasJpegExifNearStart(head)) return gpsOf(await exifr.gps(head));
  } catch {
    // read it the general way below
  }
  if (IS_DESKTOP && typeof document !== 'undefined') {
    try {
      return gpsOf(await exifr.gps(new URL(fileUrl(path), document.baseURI).href));
    } catch {
      // read it whole below
    }
  }
  try {
    return gpsOf(await exifr.gps(await readFile(path)));
  } catch {
    return null;
  }
}

// ---- region ----------------------------------------------------------------

const PROVINCE_END = /(?:省|自治区|特别行政区)$/;
// A city part ends at 市, 州 or 盟, but not at the 州 of a name like 广州市.
const ADMIN_SPLIT = /^(.*?(?:省|自治区|特别行政区))?(.*?(?:市|州(?!市)|盟(?!市)))?(.*)$/;

/** Short region words from an address: 广东省深圳市南山区 → 深圳南山. */
export function condenseRegion(address: string): string {
  const text = String(address ?? '').trim().replace(/\s+/g, '');
  if (!text) return '';
  let parts: string[];
  if (text.includes(',')) {
    parts = text.split(',').filter((p) => p !== '').reverse();
  } else {
    const m = ADMIN_SPLIT.exec(text);
    parts = m ? [m[1], m[2], m[3]].filter((p): p is string => !!p) : [text];
  }
  const hadProvince = parts.some((p) => PROVINCE_END.test(p));
  const kept = parts
    .filter((p) => !p.startsWith('中国'))
    .map((p) => p.replace(/(?:特别行政区|自治区|省)$/, '').replace(/[市州盟]$/, '').replace(/[区县旗]$/, ''))
    .filter((p) => p !== '');
  if (kept.length === 0) return text;
  const last = kept.length === 2 && hadProvince ? kept.slice(-1) : kept.slice(-2);
  const joined = last.join('');
  return joined.length <= 8 ? joined : last.map((p) => p.slice(0, 2)).join('');
}

// ---- landmark --------------------------------------------------------------

const REJECT_PREFIXES = ['中国', '中华', '华北', '华东', '华南', '华中', '西南', '西北', '东北', '湘江', '沅江', '澧水', '资江'];
const ADMIN_SUFFIXES = ['省', '市', '州', '县', '区', '旗', '盟', '街道', '共和国', '地区'];
const SCENIC_BEFORE_SUFFIX = ['风景', '名胜', '旅游', '度假'];
const FACILITY_WORDS = ['索道', '缆车', '观光车', '停车场', '游客中心', '售票处', '检票口', '码头', '加油站', '服务区', '收费站', '派出所', '消防站', '大道', '公路'];
export const LANDMARK_WORDS = [
  '山', '峰', '岭', '岩', '湖', '海', '峡', '谷', '瀑', '河', '江', '泉', '岛', '滩', '草原', '沙漠', '雪山', '冰川',
  '古城', '古镇', '古村', '城', '寨', '寺', '庙', '宫', '观', '塔', '桥', '石窟', '石刻', '陵', '墓', '故居', '旧址',
  '遗址', '博物馆', '美术馆', '纪念馆', '剧院', '教堂', '清真寺', '牌坊', '园林', '公园', '景区', '名胜', '梯田', '溶洞',
  '温泉', '天池', '湿地', '灯塔', '城堡', '广场', '渔村', '丹霞', '大楼', '车站', '机场', '书院', '阁楼', '城墙', '关隘', '口岸',
];
const DESIGNATIONS = ['国家森林公园', '风景名胜区', '自然保护区', '地质公园', '水利风景区', '遗址公园', '风景旅游区', '旅游区', '风景区', '景区', '公园'];

function endsInAdminSuffix(piece: string): boolean {
  return ADMIN_SUFFIXES.some((suffix) => {
    if (!piece.endsWith(suffix)) return false;
    const before = piece.slice(0, piece.length - suffix.length);
    return !SCENIC_BEFORE_SUFFIX.some((w) => before.endsWith(w));
  });
}

function rejected(piece: string): boolean {
  return (
    REJECT_PREFIXES.some((p) => piece.startsWith(p)) ||
    endsInAdminSuffix(piece) ||
    FACILITY_WORDS.some((w) => piece.includes(w))
  );
}

/** The first name piece that reads as a landmark, without its designation; "" when none. */
export function pickLandmark(names: readonly string[]): string {
  for (const name of names) {
    if (typeof name !== 'string') continue;
    for (const raw of name.split(/[-—–·]/)) {
      const piece = raw.trim();
      if (!piece || rejected(piece)) continue;
      if (!LANDMARK_WORDS.some((w) => piece.includes(w))) continue;
      let longest = '';
      for (const d of DESIGNATIONS) if (piece.endsWith(d) && d.length > longest.length) longest = d;
      return piece.slice(0, piece.length - longest.length);
    }
  }
  return '';
}

// ---- AMap answer -----------------------------------------------------------

const AMAP_POI_RADIUS = 800;

function textOr(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function distanceOf(v: unknown): number {
  if (v === undefined || v === null || v === '') return 0;
  const n = typeof v === 'number' ? v : Number(v);
  return Number.isFinite(n) ? n : 0;
}

/** Region and landmark from an AMap reverse-geocoding answer. */
export function readAmapAnswer(answer: unknown): PlaceInfo {
  const regeo = (answer as { regeocode?: unknown } | null)?.regeocode;
  if (!regeo || typeof regeo !== 'object') return { region: '', landmark: '' };
  const r = regeo as { addressComponent?: Record<string, unknown>; formatted_address?: unknown; pois?: unknown };
  const c = r.addressComponent && typeof r.addressComponent === 'object' ? r.addressComponent : {};
  const region = textOr(c.province) + textOr(c.city) + textOr(c.district) || textOr(r.formatted_address);
  const pois = Array.isArray(r.pois) ? r.pois : [];
  const near = pois
    .map((p: { name?: unknown; distance?: unknown }) => ({ name: textOr(p?.name), distance: distanceOf(p?.distance) }))
    .filter((p) => p.distance <= AMAP_POI_RADIUS)
    .sort((a, b) => a.distance - b.distance);
  return { region, landmark: pickLandmark(near.map((p) => p.name)) };
}

// ---- services --------------------------------------------------------------

export interface GeocoderOptions {
  nominatimOrigin: string;
  wikipediaOrigin: string;
  amapOrigin: string;
  fetch: typeof fetch;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
}

/** Latitude and longitude rounded to 4 decimals: 22.5431,113.9345. */
export function positionKey(lat: number, lon: number): string {
  const r = (x: number) => String(Math.round(x * 1e4) / 1e4);
  return `${r(lat)},${r(lon)}`;
}

function query(pairs: [string, string][]): string {
  return pairs.map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
}

/** A map kept in insertion order that drops its oldest entry when full. */
function insert<V>(cache: Map<string, V>, key: string, value: V): void {
  if (!cache.has(key) && cache.size >= GEO_CACHE_LIMIT) {
    const oldest = cache.keys().next();
    if (!oldest.done) cache.delete(oldest.value);
  }
  cache.set(key, value);
}

export function createGeocoder(options: Partial<GeocoderOptions> = {}) {
  const o: GeocoderOptions = {
    nominatimOrigin: NOMINATIM_ORIGIN,
    wikipediaOrigin: WIKIPEDIA_ZH_ORIGIN,
    amapOrigin: AMAP_ORIGIN,
    fetch: (...args) => fetch(...args),
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    ...options,
  };
  const osmCache = new Map<string, string>();
  const placeCache = new Map<string, string>();
  const state = { lastGeoRequestAt: 0 };

  /** One spaced GET read as JSON; throws on network errors, time-outs and bad JSON. */
  async function getJson(url: string): Promise<unknown> {
    const wait = Math.max(0, GEO_MIN_GAP_MS - (o.now() - state.lastGeoRequestAt));
    if (wait > 0) await o.sleep(wait);
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), GEO_TIMEOUT_MS);
    try {
      const res = await o.fetch(url, { method: 'GET', signal: abort.signal });
      return await res.json();
    } finally {
      clearTimeout(timer);
      state.lastGeoRequestAt = o.now();
    }
  }

  async function reverseGeocodeOsm(lat: number, lon: number): Promise<string> {
    const key = positionKey(lat, lon);
    const hit = osmCache.get(key);
    if (hit !== undefined) return hit;
    let address: string;
    try {
      const answer = (await getJson(
        `${o.nominatimOrigin}/reverse?${query([
          ['format', 'json'],
          ['zoom', '14'],
          ['accept-language', 'zh-CN'],
          ['lat', String(lat)],
          ['lon', String(lon)],
        ])}`,
      )) as { display_name?: unknown } | null;
      address = textOr(answer?.display_name);
    } catch {
      return '';
    }
    insert(osmCache, key, address);
    return address;
  }

  async function findNearbyLandmark(lat: number, lon: number): Promise<string> {
    const key = `lm:${positionKey(lat, lon)}`;
    const hit = placeCache.get(key);
    if (hit !== undefined) return hit;
    let landmark = '';
    try {
      const answer = (await getJson(
        `${o.wikipediaOrigin}/w/api.php?${query([
          ['action', 'query'],
          ['list', 'geosearch'],
          ['gscoord', `${lat}|${lon}`],
          ['gsradius', '600'],
          ['gslimit', '8'],
          ['format', 'json'],
          ['origin', '*'],
        ])}`,
      )) as { query?: { geosearch?: unknown } } | null;
      const list = answer?.query?.geosearch;
      const titles = Array.isArray(list) ? list.map((e: { title?: unknown }) => textOr(e?.title)) : [];
      landmark = pickLandmark(titles);
    } catch {
      landmark = '';
    }
    insert(placeCache, key, landmark);
    return landmark;
  }

  async function amapReverseGeocode(lat: number, lon: number, amapKey: string): Promise<PlaceInfo> {
    const key = `amap:${positionKey(lat, lon)}`;
    const hit = placeCache.get(key);
    if (hit !== undefined) {
      try {
        const info = JSON.parse(hit) as PlaceInfo;
        return { region: textOr(info.region), landmark: textOr(info.landmark) };
      } catch {
        // unreadable entry: ask again
      }
    }
    let info: PlaceInfo;
    // The cache stays keyed by the photo's own position; only the request is offset.
    const at = toAmapCoordinates({ lat, lon });
    try {
      info = readAmapAnswer(
        await getJson(
          `${o.amapOrigin}/v3/geocode/regeo?${query([
            ['location', `${at.lon},${at.lat}`],
            ['key', amapKey],
            ['extensions', 'all'],
            ['poitype', '110200'],
            ['radius', '1000'],
          ])}`,
        ),
      );
    } catch {
      info = { region: '', landmark: '' };
    }
    insert(placeCache, key, JSON.stringify(info));
    return info;
  }

  return { reverseGeocodeOsm, findNearbyLandmark, amapReverseGeocode, osmCache, placeCache, state };
}

export type Geocoder = ReturnType<typeof createGeocoder>;

/** The window's geocoder: caches and request spacing live as long as the page. */
const shared = createGeocoder();

export function reverseGeocodeOsm(lat: number, lon: number): Promise<string> {
  return shared.reverseGeocodeOsm(lat, lon);
}

export function findNearbyLandmark(lat: number, lon: number): Promise<string> {
  return shared.findNearbyLandmark(lat, lon);
}

export function amapReverseGeocode(lat: number, lon: number, amapKey: string): Promise<PlaceInfo> {
  return shared.amapReverseGeocode(lat, lon, amapKey);
}

/** Region and landmark of a position, with AMap when a key is set, else OSM and Wikipedia. */
export async function placeWords(point: GpsPoint, amapKey: string | undefined): Promise<PlaceInfo> {
  const key = (amapKey ?? '').trim();
  if (key) {
    const info = await amapReverseGeocode(point.lat, point.lon, key);
    return { region: condenseRegion(info.region), landmark: info.landmark };
  }
  const region = condenseRegion(await reverseGeocodeOsm(point.lat, point.lon));
  return { region, landmark: await findNearbyLandmark(point.lat, point.lon) };
}
