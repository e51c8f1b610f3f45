// "AI 服务": the provider, its settings, the connection test and the local model.
import { useRef } from 'react';
import { CLOUD_PRESETS, OLLAMA_TIERS, modelForProvider } from '../../ai/settings';
import { testConnection } from '../../ai/connection';
import type { AiSettings, EngineInfo } from '../../ai/types';
import { writeText } from '../../shell/clipboard';
import { Badge, Button, INPUT_CLASS, SectionCard } from '../../components';
import type { EngineStatus } from '../state';
import { AMAP_DEVELOPER_SITE, OLLAMA_DOWNLOAD_SITE } from './links';

export const PROVIDER_CHOICES: readonly { value: string; label: string }[] = [
  { value: 'builtin', label: '本机内置 AI（推荐 · 不用装任何东西 · 数据不出本机）' },
  { value: 'ollama', label: '本地 AI · Ollama（已装 Ollama 的选这个）' },
  { value: 'openai', label: 'OpenAI（云端 · 最准 · 需海外网络）' },
  { value: 'gemini', label: 'Google Gemini（云端 · 有免费额度）' },
  { value: 'custom', label: '自定义 / 国内直连（OpenAI 兼容协议）' },
];

const CLOUD = new Set(['openai', 'gemini', 'custom']);

export interface ServiceTabProps {
  aiSettings: AiSettings;
  setAiSettings: (s: AiSettings) => void;
  /** A key field left: its edit goes to the credential store now rather than after the pause. */
  flushKeys?: () => void;
  connectionTestResult: string | null;
  setConnectionTestResult: (r: string | null) => void;
  connectionTesting: boolean;
  setConnectionTesting: (b: boolean) => void;
  engineStatus: EngineStatus;
  lastEngineInfo: EngineInfo | null;
  engineMessage: string;
  setEngineMessage: (m: string) => void;
  downloadPercent: number | null;
  downloadText: string;
  ollamaModels: readonly string[];
  checkEngineStatus: () => void;
  handleDownloadModel: () => void;
  setStatusText: (t: string) => void;
}

/** The settings after the user picks another provider. */
export function withProvider(s: AiSettings, provider: string): AiSettings {
  return { ...s, provider, model: modelForProvider(provider, String(s.model ?? '')) };
}

function modelPlaceholder(provider: string): string {
  if (provider === 'ollama') return '如 qwen2.5vl:3b';
  if (provider === 'gemini') return '如 gemini-2.5-flash（填你自己开通的）';
  return '该服务里带视觉能力的模型名';
}

/** Size text of the tier holding the model, or the span of both. */
export function tierSize(model: string): string {
  return OLLAMA_TIERS.find((t) => t.model === model)?.size ?? '3–5GB';
}

/** One decimal of GiB. */
export function gib(bytes: number): string {
  return (bytes / 1_073_741_824).toFixed(1);
}

function Field({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <label className="mt-4 block first:mt-0">
      <span className="mb-1.5 block text-xs font-medium text-zinc-600">{label}</span>
      {children}
    </label>
  );
}

function Progress({ percent, text }: { percent: number; text: string }) {
  return (
    <div className="mt-3" data-download-progress>
      <div className="h-1.5 overflow-hidden rounded-full bg-zinc-100">
        <div className="h-full rounded-full bg-zinc-900 transition-[width] duration-300 ease-out" style={{ width: `${percent}%` }} />
      </div>
      <div className="mt-1.5 text-xs tabular-nums text-zinc-500" data-progress-text>
        {text} {percent}%
      </div>
    </div>
  );
}

export function ServiceTab(p: ServiceTabProps) {
  const s = p.aiSettings;
  const provider = String(s.provider);
  const model = String(s.model ?? '');
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  const testing = useRef(false);
  // A test of one service never shows its result under another.
  const providerNow = useRef(provider);
  providerNow.current = provider;

  const runTest = async () => {
    if (testing.current) return;
    testing.current = true;
    p.setConnectionTesting(true);
    p.setConnectionTestResult(null);
    try {
      const result = await testConnection(s);
      if (providerNow.current === provider) p.setConnectionTestResult(result);
    } finally {
      testing.current = false;
      p.setConnectionTesting(false);
    }
  };
  const checking = p.engineStatus === 'checking';

  return (
    <>
      <SectionCard title="AI 服务" desc="进阶选项，一般保持默认即可（本地 AI 免费、无需联网）。">
        {/* The longest choice and the AMap hint are wider than the 28rem drawer allows at 14 px. */}
        <Field label="服务">
          <select
            data-provider
            className={`${INPUT_CLASS} text-xs`}
            value={provider}
            onChange={(e) => {
              p.setAiSettings(withProvider(s, e.target.value));
              p.setConnectionTestResult(null);
              // A message speaks of the service it was written for; the other one's check never replaces it.
              p.setEngineMessage('');
            }}
          >
            {PROVIDER_CHOICES.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
          {CLOUD_PRESETS[provider] ? <span className="mt-1.5 block text-[11px] text-zinc-400">{CLOUD_PRESETS[provider].hint}</span> : null}
        </Field>
        {provider !== 'builtin' ? (
          <Field label="模型">
            <input
              data-model
              className={INPUT_CLASS}
              value={model}
              placeholder={modelPlaceholder(provider)}
              onChange={(e) => p.setAiSettings({ ...s, model: e.target.value })}
            />
          </Field>
        ) : null}
        {CLOUD.has(provider) ? (
          <>
            <Field label="服务地址">
              <input
                data-base-url
                className={INPUT_CLASS}
                value={str(s.baseUrl)}
                placeholder="API Base URL"
                onChange={(e) => {
                  p.setAiSettings({ ...s, baseUrl: e.target.value });
                  p.setConnectionTestResult(null);
                }}
              />
            </Field>
            <Field label="API Key">
              <input
                data-api-key
                type="password"
                autoComplete="off"
                className={INPUT_CLASS}
                value={str(s.apiKey)}
                placeholder="API Key 安全地存储在本机"
                onChange={(e) => {
                  p.setAiSettings({ ...s, apiKey: e.target.value });
                  p.setConnectionTestResult(null);
                }}
                onBlur={() => p.flushKeys?.()}
              />
            </Field>
          </>
        ) : null}
        <Field label="地名识别 Key（可选 · 高德免费）">
          <input
            data-amap-key
            type="password"
            autoComplete="off"
            className={`${INPUT_CLASS} placeholder:text-xs`}
            value={str(s.amapKey)}
            placeholder="填了就能自动认出天门山这类名胜（只发坐标，不发照片）"
            onChange={(e) => p.setAiSettings({ ...s, amapKey: e.target.value })}
            onBlur={() => p.flushKeys?.()}
          />
          <span className="mt-1.5 block text-[11px] leading-5 text-zinc-400">
            照片带定位时，反查“这是哪个景区”写进命名（如 天门山盘山公路）。key 在 {AMAP_DEVELOPER_SITE}{' '}
            免费申请（个人开发者，几分钟），只发坐标不发照片。
          </span>
        </Field>
        <div className="mt-4 flex flex-wrap items-center gap-3">
          <Button disabled={p.connectionTesting} onClick={() => void runTest()}>
            {p.connectionTesting ? '测试中…' : '测试连接'}
          </Button>
          {p.connectionTestResult === null ? null : p.connectionTestResult === '' ? (
            <span data-test-result className="text-xs text-emerald-600">
              连接成功，可以用了
            </span>
          ) : (
            <span data-test-result className="text-xs text-rose-600">
              {p.connectionTestResult}
            </span>
          )}
        </div>
      </SectionCard>

      {provider === 'builtin' ? (
        <SectionCard className="mt-4" title="AI 模型" desc="灵序坊自带 AI 引擎，不用装 Ollama。只需下载一次模型文件，之后永久离线可用。">
          <div className="rounded-lg border border-zinc-200 px-4 py-3">
            <div className="flex items-center justify-between text-sm font-medium text-zinc-800">
              <span>Qwen3-VL 4B · 中文识图</span>
              <span className="tabular-nums text-zinc-500">3.2GB</span>
            </div>
            <p className="mt-1 text-xs text-zinc-400">主模型 2.5GB + 视觉组件 0.8GB。国内从魔搭下载，实测 25MB/s，约 2–3 分钟；中途断网会自动续传。</p>
          </div>
          <div className="mt-3 flex flex-wrap items-center gap-3">
            <Button icon="radar" disabled={checking} onClick={() => p.checkEngineStatus()}>
              {checking ? '检测中…' : '检测 AI 环境'}
            </Button>
            {p.engineStatus === 'ready' ? <Badge tone="green">已就绪</Badge> : null}
            {p.engineStatus === 'no-model' ? <Badge tone="red">缺模型</Badge> : null}
            {p.engineStatus === 'down' ? <Badge tone="gray">未就绪</Badge> : null}
            {p.lastEngineInfo?.device ? <span className="text-xs text-zinc-500">显卡加速：{p.lastEngineInfo.device}</span> : null}
          </div>
          {p.engineStatus === 'down' && p.engineMessage ? <p className="mt-2 text-xs text-rose-600">{p.engineMessage}</p> : null}
          {p.engineStatus === 'no-model' ? (
            <div className="mt-3 text-xs text-zinc-600">
              <p>引擎已经装好了，还差模型文件。点下面按钮下载，不用开终端、不用装别的软件：</p>
              {p.downloadPercent === null ? (
                <div className="mt-2">
                  <Button primary onClick={() => p.handleDownloadModel()}>
                    下载 AI 模型（3.2GB）
                  </Button>
                </div>
              ) : (
                <Progress percent={p.downloadPercent} text={p.downloadText} />
              )}
            </div>
          ) : null}
          {p.engineStatus === 'ready' ? (
            <p className="mt-3 text-xs text-zinc-600">
              模型已就绪
              {p.lastEngineInfo && p.lastEngineInfo.modelHave > 0 ? `（本地已有 ${gib(p.lastEngineInfo.modelHave)}GB）` : ''}
              ，点「智能命名」即可。首次命名会先花十几秒把模型读进显存，之后就快了。
            </p>
          ) : null}
          <p className="mt-3 text-[11px] text-zinc-300">手动重命名、命名模板、按类型整理都不依赖 AI，随时可用。</p>
        </SectionCard>
      ) : null}

      {provider === 'ollama' ? <OllamaSection {...p} model={model} /> : null}
    </>
  );
}

function OllamaSection(p: ServiceTabProps & { model: string }) {
  const { model } = p;
  const size = tierSize(model);
  const command = `ollama pull ${model}`;
  const checking = p.engineStatus === 'checking';
  const names = p.ollamaModels.join('、');
  return (
    <SectionCard className="mt-4" title="AI 模型配置" desc="AI 命名靠本机 Ollama + Qwen-VL 模型。选个档位，缺什么补什么。">
      <div className="text-xs font-medium text-zinc-600">模型档位</div>
      <div className="mt-2 grid grid-cols-2 gap-2">
        {OLLAMA_TIERS.map((t) => {
          const on = t.model === model;
          return (
            <button
              key={t.id}
              type="button"
              data-tier={t.model}
              onClick={() => p.setAiSettings({ ...p.aiSettings, model: t.model })}
              className={`rounded-lg border px-3 py-2 text-left transition-colors ${
                on ? 'border-zinc-900 bg-zinc-900 text-white' : 'border-zinc-200 bg-white text-zinc-700 hover:border-zinc-300 hover:bg-zinc-50'
              }`}
            >
              <div className="flex items-center justify-between text-sm font-medium">
                <span>{t.name}</span>
                <span className={`text-xs ${on ? 'text-zinc-300' : 'text-zinc-400'}`}>{t.size}</span>
              </div>
              <div className={`mt-0.5 font-mono text-[11px] ${on ? 'text-zinc-200' : 'text-zinc-500'}`}>{t.model}</div>
              <div className={`mt-1 text-[11px] leading-4 ${on ? 'text-zinc-300' : 'text-zinc-400'}`}>{t.hint}</div>
            </button>
          );
        })}
      </div>
      <div className="mt-3 flex flex-wrap items-center gap-3">
        <Button icon="radar" disabled={checking} onClick={() => p.checkEngineStatus()}>
          {checking ? '检测中…' : '检测模型环境'}
        </Button>
        {p.engineStatus === 'ready' ? <Badge tone="green">已就绪</Badge> : null}
        {p.engineStatus === 'no-model' ? <Badge tone="red">缺模型</Badge> : null}
        {p.engineStatus === 'down' ? <Badge tone="gray">未连接</Badge> : null}
      </div>
      <div className="mt-3 text-xs leading-5 text-zinc-600">
        {p.engineStatus === 'idle' ? <p>检测会确认两件事：Ollama 是否在运行、当前档位模型是否已下载（{size}）。</p> : null}
        {p.engineStatus === 'checking' ? <p>正在连接本机 Ollama…</p> : null}
        {p.engineStatus === 'down' ? (
          <div>
            <p>没连上本机 Ollama，两种情况：</p>
            <p>
              ① 还没安装 —— 到 <strong className="font-medium text-zinc-900">{OLLAMA_DOWNLOAD_SITE}</strong> 下载安装，装好后它会在后台自动运行；
            </p>
            <p>
              ② 已经装了还是连不上 —— 重启电脑，或把系统环境变量 <code className="font-mono">OLLAMA_ORIGINS</code> 设为{' '}
              <code className="font-mono">*</code> 再重启 Ollama。
            </p>
          </div>
        ) : null}
        {p.engineStatus === 'no-model' ? (
          <div>
            <p>
              Ollama 在运行，但还没下载当前档位的 <code className="font-mono">{model}</code> 模型（{size}）。点下面按钮一键下载，不用开终端：
            </p>
            {p.downloadPercent === null ? (
              <div className="mt-2">
                <Button primary onClick={() => p.handleDownloadModel()}>
                  一键下载模型（{size}）
                </Button>
              </div>
            ) : (
              <Progress percent={p.downloadPercent} text={p.downloadText} />
            )}
            <details className="mt-3">
              <summary className="cursor-pointer text-zinc-500">下载不动？改用命令行</summary>
              <div className="mt-2 flex items-center gap-2">
                <code className="rounded bg-zinc-100 px-2 py-1 font-mono text-zinc-800">{command}</code>
                <button
                  type="button"
                  className="rounded-md border border-zinc-200 bg-white px-2 py-0.5 text-zinc-600 transition-colors hover:bg-zinc-50"
                  onClick={() => {
                    writeText(command).catch(() => {});
                    p.setStatusText('命令已复制，去终端粘贴执行即可');
                  }}
                >
                  复制
                </button>
              </div>
            </details>
            {p.ollamaModels.length ? <p className="mt-2">本机已有模型：{names}（上面换个档位即可直接用）</p> : null}
          </div>
        ) : null}
        {p.engineStatus === 'ready' ? (
          <p>
            模型已就绪
            {p.ollamaModels.length ? `（本机已有：${names}）` : ''}
            ，可以直接点「智能命名」。
          </p>
        ) : null}
      </div>
      <p className="mt-3 text-[11px] text-zinc-300">不装 Ollama 也能用：手动重命名、命名模板、按类型整理都不依赖 AI。</p>
    </SectionCard>
  );
}
