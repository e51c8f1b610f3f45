import { isInMainlandChina, toAmapCoordinates } from './gcj02';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import {
  condenseRegion,
  createGeocoder,
  GEO_CACHE_LIMIT,
  GEO_MIN_GAP_MS,
  pickLandmark,
  positionKey,
  readAmapAnswer,
} from './geo';

describe('condenseRegion', () => {
  it.each([
    ['粤海街道, 南山区, 深圳市, 广东省, 中国', '南山粤海街道'],
    ['广东省深圳市南山区', '深圳南山'],
    ['广东省深圳市', '深圳'],
    ['北京市朝阳区', '北京朝阳'],
    ['中国', '中国'],
    ['', ''],
    ['  广东省 深圳市 ', '深圳'],
    // 州 of a city name followed by 市 does not end the city part.
    ['广东省广州市天河区', '广州天河'],
    ['天河区, 广州市, 广东省, 中国', '广州天河'],
    ['甘肃省甘南藏族自治州合作市', '甘南藏族自治合作'],
    ['新疆维吾尔自治区乌鲁木齐市天山区', '乌鲁木齐天山'],
    // More than 8 characters: two of each part.
    ['香格里拉大峡谷景区, 迪庆藏族自治州, 云南省, 中国', '迪庆香格'],
  ])('%s → %s', (input, want) => {
    expect(condenseRegion(input)).toBe(want);
  });
});

describe('pickLandmark', () => {
  it.each([
    [['天门山国家森林公园'], '天门山'],
    [['天门山索道', '张家界市', '天门山国家森林公园'], '天门山'],
    [['舟山市-普陀山'], '普陀山'],
    [['东湖风景区'], '东湖'],
    [['中国国家博物馆', '故宫博物院'], '故宫博物院'],
    [['南山区', '深圳湾公园'], '深圳湾'],
    [['公园'], ''],
    [['某某路', '科技园'], ''],
    [['西湖·断桥'], '西湖'],
    [['黄山风景区—光明顶'], '黄山'],
    [['五台山度假区'], '五台山度假区'],
    [['长江大桥停车场', '武汉长江大桥'], '武汉长江大桥'],
    [[], ''],
  ])('%j → %s', (names, want) => {
    expect(pickLandmark(names)).toBe(want);
  });
});

describe('readAmapAnswer', () => {
  it('joins the administrative texts and picks the nearest landmark within 800 m', () => {
    const info = readAmapAnswer({
      status: '1',
      regeocode: {
        formatted_address: '广东省深圳市南山区粤海街道',
        addressComponent: { province: '广东省', city: '深圳市', district: '南山区' },
        pois: [
          { name: '远山寺', distance: '900' },
          { name: '深圳湾公园', distance: '120' },
          { name: '南山博物馆', distance: '40' },
        ],
      },
    });
    expect(info).toEqual({ region: '广东省深圳市南山区', landmark: '南山博物馆' });
  });
  it('falls back to the formatted address; a city given as a list is skipped', () => {
    const info = readAmapAnswer({
      regeocode: { formatted_address: '北京市朝阳区', addressComponent: { province: [], city: [], district: [] }, pois: [{ name: '奥林匹克公园' }] },
    });
    expect(info).toEqual({ region: '北京市朝阳区', landmark: '奥林匹克' });
  });
  it('an error answer gives an empty place', () => {
    expect(readAmapAnswer({ status: '0', info: 'INVALID_USER_KEY' })).toEqual({ region: '', landmark: '' });
    expect(readAmapAnswer(null)).toEqual({ region: '', landmark: '' });
  });
});

describe('services on a loopback server', () => {
  let server: Server;
  let origin = '';
  const hits: { path: string; at: number; end?: number }[] = [];
  let mode: 'ok' | 'bad-json' | 'slow' = 'ok';

  beforeAll(async () => {
    server = createServer((req, res) => {
      hits.push({ path: req.url ?? '', at: Date.now() });
      const url = new URL(req.url ?? '/', 'http://x');
      const send = (body: string) => {
        res.setHeader('content-type', 'application/json');
        res.end(body);
      };
      if (mode === 'slow') return; // never answers
      if (mode === 'bad-json') return send('not json');
      if (url.pathname === '/reverse') return send(JSON.stringify({ display_name: `南山区, 深圳市, 广东省, 中国 @${url.searchParams.get('lat')}` }));
      if (url.pathname === '/w/api.php') return send(JSON.stringify({ query: { geosearch: [{ title: '深圳市' }, { title: '深圳湾公园' }] } }));
      if (url.pathname === '/v3/geocode/regeo') {
        if (url.searchParams.get('key') === 'bad') return send(JSON.stringify({ status: '0', info: 'INVALID_USER_KEY' }));
        return send(JSON.stringify({ regeocode: { addressComponent: { province: '广东省', city: '深圳市', district: '南山区' }, pois: [] } }));
      }
      res.statusCode = 404;
      res.end();
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => {
    server.closeAllConnections();
    server.close();
  });

  /** A geocoder on the loopback server whose waits are recorded, not slept. */
  function geocoder() {
    let clock = 10_000;
    const waits: number[] = [];
    const g = createGeocoder({
      nominatimOrigin: origin,
      wikipediaOrigin: origin,
      amapOrigin: origin,
      now: () => clock,
      sleep: async (ms) => {
        waits.push(ms);
        clock += ms;
      },
    });
    return { g, waits, advance: (ms: number) => (clock += ms) };
  }

  it('sends the query keys in order with full-precision coordinates, GCJ-02 to AMap only', async () => {
    hits.length = 0;
    mode = 'ok';
    const { g } = geocoder();
    await g.reverseGeocodeOsm(22.54312345, 113.93456789);
    await g.findNearbyLandmark(22.54312345, 113.93456789);
    await g.amapReverseGeocode(22.54312345, 113.93456789, 'k e/y');
    expect(hits.map((h) => h.path)).toEqual([
      '/reverse?format=json&zoom=14&accept-language=zh-CN&lat=22.54312345&lon=113.93456789',
      '/w/api.php?action=query&list=geosearch&gscoord=22.54312345%7C113.93456789&gsradius=600&gslimit=8&format=json&origin=*',
      '/v3/geocode/regeo?location=113.93943553724337%2C22.540093986683118&key=k%20e%2Fy&extensions=all&poitype=110200&radius=1000',
    ]);
    // Outside mainland China AMap gets the position as the photo has it.
    hits.length = 0;
    await g.amapReverseGeocode(22.2793, 114.1628, 'k');
    expect(hits[0].path).toContain('location=114.1628%2C22.2793&');
  });

  it('spaces requests 1.1 s apart across the three services; cache hits neither wait nor ask', async () => {
    hits.length = 0;
    mode = 'ok';
    const { g, waits, advance } = geocoder();
    expect(await g.reverseGeocodeOsm(22.5431, 113.9345)).toContain('南山区');
    advance(300);
    expect(await g.findNearbyLandmark(22.5431, 113.9345)).toBe('深圳湾');
    expect(await g.amapReverseGeocode(22.5431, 113.9345, 'key')).toEqual({ region: '广东省深圳市南山区', landmark: '' });
    // Same position to 4 decimals: answered from the caches.
    expect(await g.reverseGeocodeOsm(22.54312, 113.93449)).toContain('22.5431');
    expect(await g.findNearbyLandmark(22.54312, 113.93449)).toBe('深圳湾');
    expect(await g.amapReverseGeocode(22.54312, 113.93449, 'key')).toEqual({ region: '广东省深圳市南山区', landmark: '' });
    expect(hits).toHaveLength(3);
    expect(waits).toEqual([GEO_MIN_GAP_MS - 300, GEO_MIN_GAP_MS]);
  });

  it('keeps real gaps of 1.1 s between the end of one request and the start of the next', async () => {
    hits.length = 0;
    mode = 'ok';
    const g = createGeocoder({ nominatimOrigin: origin, wikipediaOrigin: origin, amapOrigin: origin });
    const t0 = Date.now();
    await g.reverseGeocodeOsm(1, 1);
    await g.reverseGeocodeOsm(2, 2);
    await g.findNearbyLandmark(3, 3);
    expect(hits).toHaveLength(3);
    expect(hits[1].at - hits[0].at).toBeGreaterThanOrEqual(GEO_MIN_GAP_MS);
    expect(hits[2].at - hits[1].at).toBeGreaterThanOrEqual(GEO_MIN_GAP_MS);
    expect(hits[0].at - t0).toBeLessThan(GEO_MIN_GAP_MS);
  });

  it('does not cache OSM failures; caches landmark and AMap failures', async () => {
    hits.length = 0;
    mode = 'bad-json';
    const { g } = geocoder();
    expect(await g.reverseGeocodeOsm(5, 5)).toBe('');
    expect(await g.findNearbyLandmark(5, 5)).toBe('');
    expect(await g.amapReverseGeocode(5, 5, 'k')).toEqual({ region: '', landmark: '' });
    mode = 'ok';
    expect(await g.reverseGeocodeOsm(5, 5)).toContain('南山区');
    expect(await g.findNearbyLandmark(5, 5)).toBe('');
    expect(await g.amapReverseGeocode(5, 5, 'k')).toEqual({ region: '', landmark: '' });
    expect(hits).toHaveLength(4);
    expect(g.placeCache.get(`amap:${positionKey(5, 5)}`)).toBe('{"region":"","landmark":""}');
  });

  it('an AMap error answer stays cached as an empty place', async () => {
    hits.length = 0;
    mode = 'ok';
    const { g } = geocoder();
    expect(await g.amapReverseGeocode(7, 7, 'bad')).toEqual({ region: '', landmark: '' });
    expect(await g.amapReverseGeocode(7, 7, 'good')).toEqual({ region: '', landmark: '' });
    expect(hits).toHaveLength(1);
  });

  it('gives up after the time limit and records the end of the attempt', async () => {
    hits.length = 0;
    mode = 'slow';
    const g = createGeocoder({ nominatimOrigin: origin, sleep: async () => {} });
    const realTimeout = globalThis.setTimeout;
    // Shorten the 8 s limit for this test only.
    (globalThis as any).setTimeout = (fn: () => void, ms: number) => realTimeout(fn, ms === 8000 ? 50 : ms);
    try {
      const before = Date.now();
      expect(await g.reverseGeocodeOsm(8, 8)).toBe('');
      expect(g.state.lastGeoRequestAt).toBeGreaterThanOrEqual(before + 40);
      expect(g.osmCache.size).toBe(0);
    } finally {
      globalThis.setTimeout = realTimeout;
      mode = 'ok';
    }
  });

  it('evicts the oldest entry at the 501st distinct position; a hit does not renew', async () => {
    const answers = new Map<string, string>();
    let calls = 0;
    const g = createGeocoder({
      nominatimOrigin: 'http://unused',
      sleep: async () => {},
      fetch: (async (url: string) => {
        calls++;
        const lat = new URL(url).searchParams.get('lat')!;
        answers.set(lat, lat);
        return new Response(JSON.stringify({ display_name: `a${lat}` }));
      }) as typeof fetch,
    });
    for (let i = 0; i < GEO_CACHE_LIMIT; i++) await g.reverseGeocodeOsm(i, 0);
    await g.reverseGeocodeOsm(0, 0); // hit: does not move the first entry
    expect(calls).toBe(GEO_CACHE_LIMIT);
    await g.reverseGeocodeOsm(1000, 0);
    expect(g.osmCache.size).toBe(GEO_CACHE_LIMIT);
    expect(g.osmCache.has(positionKey(0, 0))).toBe(false);
    expect(g.osmCache.has(positionKey(1, 0))).toBe(true);
    await g.reverseGeocodeOsm(0, 0);
    expect(calls).toBe(GEO_CACHE_LIMIT + 2);
  });
});

describe('hosts', () => {
  it('come from build-time variables, with the public services by default', async () => {
    const { vi } = await import('vitest');
    vi.resetModules();
    const defaults = await import('./hosts');
    expect(defaults.NOMINATIM_ORIGIN).toBe('https://nominatim.openstreetmap.org');
    expect(defaults.WIKIPEDIA_ZH_ORIGIN).toBe('https://zh.wikipedia.org');
    expect(defaults.AMAP_ORIGIN).toBe('https://restapi.amap.com');
    vi.stubEnv('VITE_NOMINATIM_ORIGIN', 'http://127.0.0.1:9/');
    vi.resetModules();
    const local = await import('./hosts');
    expect(local.NOMINATIM_ORIGIN).toBe('http://127.0.0.1:9');
    vi.unstubAllEnvs();
  });
});

describe('coordinates for the Chinese map service', () => {
  it('a Hangzhou position gets its GCJ-02 offset (about 450 m east, 260 m south)', () => {
    // West Lake, WGS-84; the GCJ-02 value is that of the published conversion.
    const got = toAmapCoordinates({ lat: 30.2741, lon: 120.1551 });
    expect(got.lat).toBeCloseTo(30.271771223, 8);
    expect(got.lon).toBeCloseTo(120.159794479, 8);
  });

  it.each([
    ['杭州', 30.2741, 120.1551, true],
    ['深圳蛇口', 22.4843, 113.9146, true],
    ['珠海拱北', 22.2237, 113.5455, true],
    ['厦门', 24.4798, 118.0894, true],
    ['平潭', 25.5035, 119.7905, true],
    ['三亚', 18.2528, 109.512, true],
    ['乌鲁木齐', 43.8256, 87.6168, true],
    ['拉萨', 29.652, 91.1721, true],
    ['漠河', 52.9721, 122.5384, true],
    ['香港中环', 22.2819, 114.1582, false],
    ['香港元朗', 22.4445, 114.0222, false],
    ['澳门', 22.1987, 113.5439, false],
    ['台北', 25.033, 121.5654, false],
    ['金门', 24.4493, 118.3767, false],
    ['东京', 35.6762, 139.6503, false],
    ['首尔', 37.5665, 126.978, false],
    ['平壤', 39.0392, 125.7625, false],
    ['河内', 21.0278, 105.8342, false],
    ['乌兰巴托', 47.8864, 106.9057, false],
    ['加德满都', 27.7172, 85.324, false],
    ['巴黎', 48.8566, 2.3522, false],
  ])('%s (%f, %f) in mainland China: %s', (_name, lat, lon, mainland) => {
    expect(isInMainlandChina({ lat, lon })).toBe(mainland);
    const got = toAmapCoordinates({ lat, lon });
    if (mainland) expect(Math.hypot(got.lat - lat, got.lon - lon)).toBeGreaterThan(0.001);
    else expect(got).toEqual({ lat, lon });
  });
});
