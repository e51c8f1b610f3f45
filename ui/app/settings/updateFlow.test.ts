import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DownloadEvent } from '../../shell/updater';
import type { UpdateStatus } from '../state';
import { installBridge, removeBridge } from '../../ai/test-support';
import { checkForUpdate, installUpdate, updateProgressCounter, type FoundUpdate, type UpdateFlowContext } from './updateFlow';

afterEach(() => {
  removeBridge();
  vi.useRealTimers();
});

function windowState(extra: Partial<UpdateFlowContext> = {}) {
  const s = { status: 'idle' as UpdateStatus, version: '', percent: 0, statusText: '', statuses: [] as UpdateStatus[], percents: [] as number[] };
  const ctx: UpdateFlowContext = {
    isPreviewMode: false,
    setUpdateStatus: (v) => {
      s.status = v;
      s.statuses.push(v);
    },
    setUpdateVersion: (v) => void (s.version = v),
    setUpdatePercent: (v) => {
      s.percent = v;
      s.percents.push(v);
    },
    setStatusText: (v) => void (s.statusText = v),
    ...extra,
  };
  return { s, ctx };
}

describe('the download figure', () => {
  it('rises in whole percents, stays below 100 until Finished and never goes back', () => {
    const run = (events: DownloadEvent[]) => {
      const shown: number[] = [];
      const count = updateProgressCounter((p) => shown.push(p));
      events.forEach(count);
      return shown;
    };
    const chunks = (n: number, size: number): DownloadEvent[] => Array.from({ length: n }, () => ({ event: 'Progress', data: { chunkLength: size } }));
    const announced = run([{ event: 'Started', data: { contentLength: 40_000_000 } }, ...chunks(10, 4_000_000), { event: 'Finished' }]);
    expect(announced).toEqual([10, 20, 30, 40, 50, 60, 70, 80, 90, 99, 100]);
    expect(run([{ event: 'Started', data: {} }, ...chunks(5, 1000), { event: 'Finished' }])).toEqual([100]);
    const smallerSecond = run([
      { event: 'Started', data: { contentLength: 1000 } },
      { event: 'Started', data: { contentLength: 100 } },
      ...chunks(1, 500),
    ]);
    expect(smallerSecond).toEqual([50]);
    // Finer chunks than one percent show each whole percent once.
    expect(run([{ event: 'Started', data: { contentLength: 1000 } }, ...chunks(30, 1)])).toEqual([1, 2, 3]);
  });
});

describe('checking', () => {
  const found: FoundUpdate = { version: '0.1.0', downloadAndInstall: async () => {} };
  it('reports what the feed says, quietly at start and aloud on a click', async () => {
    const cases: [string, () => Promise<FoundUpdate | null>, boolean, UpdateStatus, string][] = [
      ['newer', async () => found, true, 'available', ''],
      ['none, clicked', async () => null, true, 'latest', '已经是最新版本了'],
      ['none, at start', async () => null, false, 'latest', ''],
      ['native text, clicked', () => Promise.reject('更新服务器返回 HTTP 404'), true, 'error', '检查更新失败：更新服务器返回 HTTP 404'],
      ['error, clicked', () => Promise.reject(new Error('更新信息格式错误')), true, 'error', '检查更新失败：更新信息格式错误'],
      ['nothing said, clicked', () => Promise.reject(undefined), true, 'error', '检查更新失败：网络不通'],
      ['failure at start', () => Promise.reject('网络请求失败：x'), false, 'error', ''],
    ];
    for (const [name, checkFeed, manual, status, line] of cases) {
      const { s, ctx } = windowState({ checkFeed });
      await checkForUpdate(ctx, manual);
      expect([s.statuses[0], s.status, s.statusText], name).toEqual(['checking', status, line]);
    }
    const preview = windowState({ isPreviewMode: true, checkFeed: async () => found });
    await checkForUpdate(preview.ctx, true);
    expect(preview.s.statuses).toEqual([]);
  });

  it('gives up after 10 s and ignores an answer that comes later', async () => {
    vi.useFakeTimers();
    for (const manual of [false, true]) {
      let answer!: (u: FoundUpdate | null) => void;
      const { s, ctx } = windowState({ checkFeed: () => new Promise((r) => (answer = r)) });
      const done = checkForUpdate(ctx, manual);
      await vi.advanceTimersByTimeAsync(9_999);
      expect(s.status).toBe('checking');
      await vi.advanceTimersByTimeAsync(1);
      await done;
      expect(s.status).toBe('error');
      expect(s.statusText).toBe(
        manual ? '检查更新失败：超时（可能被代理 / 防火墙拦截了更新服务器 updates.sorvio.app）' : '检查更新超时，可点此重试，或关掉代理 / 防火墙后重试',
      );
      answer({ version: '9.9.9', downloadAndInstall: async () => {} });
      await vi.advanceTimersByTimeAsync(0);
      expect([s.status, s.version]).toEqual(['error', '']);
    }
  });
});

describe('installing', () => {
  it('downloads through the shell services, installs and restarts', async () => {
    const bridge = installBridge({
      'plugin:updater|check': () => ({ rid: 7, version: '0.1.0', currentVersion: '0.0.108' }),
      'plugin:updater|download_and_install': ({ rid, channel }: { rid: number; channel: string }) => {
        expect(rid).toBe(7);
        bridge.emit(channel, { event: 'Started', data: { contentLength: 200 } });
        bridge.emit(channel, { event: 'Progress', data: { chunkLength: 100 } });
        bridge.emit(channel, { event: 'Progress', data: { chunkLength: 100 } });
        bridge.emit(channel, { event: 'Finished' });
        return null;
      },
      'plugin:process|restart': () => null,
    });
    const { s, ctx } = windowState();
    await installUpdate(ctx);
    expect(s.statuses).toEqual(['downloading', 'installing']);
    expect(s.percents).toEqual([0, 50, 99, 100]);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['plugin:updater|check', 'plugin:updater|download_and_install', 'plugin:process|restart']);
    expect(s.statusText).toBe('');
  });

  it('ends in the state each outcome calls for', async () => {
    const offered = (install: FoundUpdate['downloadAndInstall']): FoundUpdate => ({ version: '0.1.0', downloadAndInstall: install });
    const finish = async (cb?: (e: DownloadEvent) => void) => cb?.({ event: 'Finished' });
    const cases: [string, Partial<UpdateFlowContext>, UpdateStatus, string][] = [
      ['withdrawn meanwhile', { checkFeed: async () => null }, 'latest', ''],
      ['signature refused', { checkFeed: async () => offered(() => Promise.reject('更新包签名校验失败')) }, 'error', '自动更新失败：更新包签名校验失败'],
      ['nothing said', { checkFeed: async () => offered(() => Promise.reject(null)) }, 'error', '自动更新失败：请稍后重试'],
      ['second check fails', { checkFeed: () => Promise.reject(new Error('网络请求失败：reset')) }, 'error', '自动更新失败：网络请求失败：reset'],
      [
        'restart refused',
        { checkFeed: async () => offered(finish), restart: () => Promise.reject('process.restart not allowed') },
        'installing',
        '更新已安装，请手动关闭并重新打开灵序坊',
      ],
    ];
    for (const [name, extra, status, line] of cases) {
      const { s, ctx } = windowState(extra);
      await installUpdate(ctx);
      expect([s.status, s.statusText], name).toEqual([status, line]);
    }
  });
});
