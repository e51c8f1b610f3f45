// Update check and install. The update and process helpers are loaded on
// first use, so they stay out of the start-up bundle.
import type { UpdateStatus } from '../state';
import type { DownloadEvent } from '../../shell/updater';
import { updateHost } from './links';

export const UPDATE_CHECK_TIMEOUT_MS = 10_000;

/** What the feed offers: its version and the download-and-install step. */
export interface FoundUpdate {
  version: string;
  downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void>;
}

export async function checkUpdateFeed(): Promise<FoundUpdate | null> {
  const { check } = await import('../../shell/updater');
  return check();
}

async function restartApp(): Promise<void> {
  const { relaunch } = await import('../../shell/process');
  await relaunch();
}

export interface UpdateFlowContext {
  isPreviewMode: boolean;
  setUpdateStatus(s: UpdateStatus): void;
  setUpdateVersion(v: string): void;
  setUpdatePercent(p: number): void;
  setStatusText(t: string): void;
  /** Stand-ins for tests; the real ones by default. */
  checkFeed?: () => Promise<FoundUpdate | null>;
  restart?: () => Promise<void>;
  timeoutMs?: number;
}

const TIMEOUT = Symbol('timeout');

function reasonOf(err: unknown, fallback: string): string {
  if (err instanceof Error) return err.message || fallback;
  if (typeof err === 'string' && err) return err;
  return fallback;
}

export async function checkForUpdate(ctx: UpdateFlowContext, manual = false): Promise<void> {
  if (ctx.isPreviewMode) return;
  ctx.setUpdateStatus('checking');
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(TIMEOUT), ctx.timeoutMs ?? UPDATE_CHECK_TIMEOUT_MS);
  });
  try {
    // The check itself goes on after a time-out; its late answer is ignored.
    const found = await Promise.race([(ctx.checkFeed ?? checkUpdateFeed)(), timeout]);
    if (found) {
      ctx.setUpdateVersion(found.version);
      ctx.setUpdateStatus('available');
    } else {
      ctx.setUpdateStatus('latest');
      if (manual) ctx.setStatusText('已经是最新版本了');
    }
  } catch (err) {
    ctx.setUpdateStatus('error');
    if (manual) {
      const why =
        err === TIMEOUT ? `超时（可能被代理 / 防火墙拦截了更新服务器 ${updateHost()}）` : reasonOf(err, '网络不通');
      ctx.setStatusText('检查更新失败：' + why);
    } else if (err === TIMEOUT) {
      ctx.setStatusText('检查更新超时，可点此重试，或关掉代理 / 防火墙后重试');
    }
  } finally {
    clearTimeout(timer);
  }
}

/** Turns download events into a figure that only rises and stays below 100 until "Finished". */
export function updateProgressCounter(show: (percent: number) => void) {
  let expected = 0;
  let received = 0;
  let shown = 0;
  return (e: DownloadEvent): void => {
    if (e.event === 'Started') {
      expected = Math.max(expected, Number(e.data?.contentLength) || 0);
    } else if (e.event === 'Progress') {
      received += Number(e.data?.chunkLength) || 0;
      const p = expected > 0 ? Math.min(99, Math.round((received / expected) * 100)) : shown;
      if (p > shown) {
        shown = p;
        show(p);
      }
    } else if (e.event === 'Finished') {
      shown = 100;
      show(100);
    }
  };
}

export async function installUpdate(ctx: UpdateFlowContext): Promise<void> {
  ctx.setUpdateStatus('downloading');
  ctx.setUpdatePercent(0);
  try {
    const found = await (ctx.checkFeed ?? checkUpdateFeed)();
    if (!found) {
      ctx.setUpdateStatus('latest');
      return;
    }
    const count = updateProgressCounter((p) => {
      ctx.setUpdatePercent(p);
      if (p === 100) ctx.setUpdateStatus('installing');
    });
    await found.downloadAndInstall(count);
  } catch (err) {
    ctx.setUpdateStatus('error');
    ctx.setStatusText('自动更新失败：' + reasonOf(err, '请稍后重试'));
    return;
  }
  try {
    await (ctx.restart ?? restartApp)();
  } catch {
    ctx.setStatusText('更新已安装，请手动关闭并重新打开灵序坊');
  }
}
