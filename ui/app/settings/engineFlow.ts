// The engine status of the chosen AI service and the download flows behind
// the engine bar and the settings dialog's model sections.
import { IS_DESKTOP, downloadEngineRuntime, downloadModels, engineInfo } from '../../ai/engine';
import { OLLAMA_BASE_URL } from '../../ai/hosts';
import { pullOllamaModel } from '../../ai/connection';
import type { AiSettings, DownloadProgress, EngineInfo } from '../../ai/types';
import type { EngineStatus } from '../state';

export const MAIN_MODEL_BYTES = 2_546_342_176;
export const ALL_MODEL_BYTES = 3_382_522_816;
const MB = 1_048_576;
/** How long the finished bar stays before it gives way. */
export const DOWNLOAD_RESET_MS = 900;

export const MSG_PREVIEW_NO_ENGINE = '网页预览模式不支持内置 AI，装桌面版即可';
export const MSG_UNSUPPORTED = '当前系统暂不支持内置 AI 引擎，可在「高级设置 → AI 服务」里改用 Ollama 或云 API';
export const MSG_FIRST_USE = '首次使用需要联网下载 AI 引擎和模型（点下面的按钮自动完成，只需一次）';

/** Whole MB, rounded. */
export function mb(bytes: number): number {
  return Math.round((Number(bytes) || 0) / MB);
}

/** The engine package fills the first 1–4 % of the bar. */
export function enginePackagePercent(percent: number): number {
  return Math.min(4, Math.max(1, Math.round((Number(percent) || 0) / 25)));
}

export function enginePackageText(p: Pick<DownloadProgress, 'downloaded' | 'total'>): string {
  return `AI 引擎 ${mb(p.downloaded)}MB / ${p.total > 0 ? `${mb(p.total)}MB` : '…'}`;
}

/** The models fill 4–99 %; the projector's bytes count after the whole main file. */
export function modelPercent(p: Pick<DownloadProgress, 'which' | 'downloaded'>): number {
  const v = (Number(p.downloaded) || 0) + (p.which === 'mmproj' ? MAIN_MODEL_BYTES : 0);
  return Math.min(99, 4 + Math.round((v / ALL_MODEL_BYTES) * 96));
}

export function modelText(p: Pick<DownloadProgress, 'which' | 'downloaded' | 'total'>): string {
  return `${p.which === 'mmproj' ? '视觉组件' : '主模型'} ${mb(p.downloaded)}MB / ${mb(p.total)}MB`;
}

/** What an Ollama tags answer says about the wanted model. */
export function ollamaStatusFor(models: readonly string[], model: string): EngineStatus {
  return models.some((name) => name === model || name.startsWith(`${model}:`)) ? 'ready' : 'no-model';
}

/** The window state the flows read and write. */
export interface EngineFlowContext {
  settings(): AiSettings;
  downloading(): boolean;
  setEngineStatus(s: EngineStatus): void;
  setLastEngineInfo(info: EngineInfo | null): void;
  setEngineMessage(m: string): void;
  setOllamaModels(m: string[]): void;
  setDownloadPercent(p: number | null): void;
  setDownloadText(t: string): void;
  setStatusText(t: string): void;
  /** Later work (the bar's reset); tests may run it at once. */
  later?(fn: () => void, ms: number): void;
  /**
   * Marks the start of a check and answers whether it is still the newest
   * one: a check that a newer one (another service chosen meanwhile) has
   * overtaken writes nothing.
   */
  beginCheck?(): () => boolean;
}

async function ollamaTags(): Promise<string[]> {
  const res = await fetch(`${OLLAMA_BASE_URL}/api/tags`);
  if (!res.ok) {
    res.body?.cancel().catch(() => {});
    throw new Error(`HTTP ${res.status}`);
  }
  const data: unknown = await res.json();
  const models = data && typeof data === 'object' && Array.isArray((data as { models?: unknown }).models) ? (data as { models: unknown[] }).models : [];
  return models.map((m) => String(m && typeof m === 'object' ? (m as { name?: unknown }).name : ''));
}

export async function checkEngineStatus(ctx: EngineFlowContext): Promise<void> {
  const current = ctx.beginCheck?.() ?? (() => true);
  const settings = ctx.settings();
  ctx.setEngineStatus('checking');
  if (settings.provider === 'builtin') {
    const info = await engineInfo();
    if (!current()) return;
    ctx.setLastEngineInfo(info);
    if (!IS_DESKTOP) {
      ctx.setEngineMessage(MSG_PREVIEW_NO_ENGINE);
      ctx.setEngineStatus('down');
      return;
    }
    if (!info.supported) {
      ctx.setEngineMessage(MSG_UNSUPPORTED);
      ctx.setEngineStatus('down');
      return;
    }
    if (!info.engineOk) {
      ctx.setEngineMessage(MSG_FIRST_USE);
      ctx.setEngineStatus('no-model');
      return;
    }
    ctx.setEngineMessage('');
    ctx.setEngineStatus(info.modelReady ? 'ready' : 'no-model');
    return;
  }
  // Every other provider: the local Ollama server, cloud choices included.
  try {
    const models = await ollamaTags();
    if (!current()) return;
    ctx.setOllamaModels(models);
    ctx.setEngineStatus(ollamaStatusFor(models, String(settings.model ?? '')));
  } catch {
    if (!current()) return;
    ctx.setOllamaModels([]);
    ctx.setEngineStatus('down');
  }
}

function failureText(err: unknown, fallback: string): string {
  if (err instanceof Error) return err.message || fallback;
  if (typeof err === 'string' && err) return err;
  return fallback;
}

export async function handleDownloadModel(ctx: EngineFlowContext): Promise<void> {
  if (ctx.downloading()) return;
  const settings = ctx.settings();
  const later = ctx.later ?? ((fn, ms) => void setTimeout(fn, ms));
  if (settings.provider !== 'builtin') {
    await pullModel(ctx, String(settings.model ?? ''));
    return;
  }
  if (!IS_DESKTOP) {
    ctx.setStatusText('网页预览模式不能下载模型，请用桌面版');
    return;
  }
  ctx.setDownloadPercent(0);
  ctx.setDownloadText('正在连接下载服务器…');
  try {
    const info = await engineInfo();
    if (!info.engineOk) {
      ctx.setDownloadText('正在下载 AI 引擎…');
      await downloadEngineRuntime((p) => {
        ctx.setDownloadPercent(enginePackagePercent(p.percent));
        ctx.setDownloadText(enginePackageText(p));
      });
      ctx.setDownloadText('引擎装好了，开始下载模型…');
    }
    await downloadModels((p) => {
      ctx.setDownloadPercent(modelPercent(p));
      ctx.setDownloadText(modelText(p));
    });
    ctx.setDownloadPercent(100);
    ctx.setDownloadText('下载完成');
    ctx.setStatusText('AI 模型下载完成，现在点「智能命名」就能用了');
    await checkEngineStatus(ctx);
  } catch (err) {
    ctx.setStatusText('模型下载失败：' + failureText(err, '请检查网络后重试，支持断点续传'));
  } finally {
    later(() => {
      ctx.setDownloadPercent(null);
      ctx.setDownloadText('');
    }, DOWNLOAD_RESET_MS);
  }
}

async function pullModel(ctx: EngineFlowContext, model: string): Promise<void> {
  ctx.setDownloadPercent(0);
  ctx.setDownloadText('准备下载…');
  try {
    await pullOllamaModel(model, (p) => {
      ctx.setDownloadPercent(p.percent);
      ctx.setDownloadText(p.percent >= 100 || p.status === 'success' ? '下载完成' : p.status || '下载中…');
    });
  } catch (err) {
    ctx.setDownloadPercent(null);
    ctx.setDownloadText('');
    ctx.setStatusText('模型下载失败：' + failureText(err, '请确认 Ollama 正在运行'));
    return;
  }
  ctx.setDownloadPercent(100);
  ctx.setStatusText('模型已下载，AI 命名随时可用');
  await checkEngineStatus(ctx);
  ctx.setDownloadPercent(null);
}
