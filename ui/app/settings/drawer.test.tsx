// @vitest-environment jsdom
import { act, useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AiSettings } from '../../ai/types';
import { TEMPLATE_PRESETS, type NamingTemplate } from '../../batch/template';
import { templateFieldAvailability, templatePreviewValues } from '../state';
import type { EngineStatus, UpdateStatus } from '../state';
import { EngineBar, engineBarText } from './EngineBar';
import { RuleTab, presetActive } from './RuleTab';
import { ServiceTab } from './ServiceTab';
import { PrefTab } from './PrefTab';
import { UpdateButton } from './UpdateButton';
import { DEFAULT_STYLE_PREF, type StylePref } from '../../naming/style';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let el: HTMLElement;
function mount(node: React.ReactNode) {
  el = document.createElement('div');
  document.body.append(el);
  root = createRoot(el);
  act(() => root!.render(node));
}
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  el?.remove();
});
const q = <T extends Element = HTMLElement>(sel: string) => el.querySelector(sel) as T;
const button = (text: string) => [...el.querySelectorAll('button')].find((b) => b.textContent!.trim() === text)!;
function type(input: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement, value: string) {
  const proto = input instanceof HTMLSelectElement ? HTMLSelectElement.prototype : input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  });
}

describe('naming rule tab', () => {
  function Rule({ onChange }: { onChange: (t: NamingTemplate) => void }) {
    const [template, setTemplate] = useState<NamingTemplate>({ presetId: 'general', fields: ['date', 'subject'], separator: '_', dateFormat: 'YYYY-MM-DD' });
    onChange(template);
    return (
      <RuleTab
        template={template}
        setTemplate={setTemplate}
        templateFieldAvailability={templateFieldAvailability([])}
        sampleItem={undefined}
        templatePreviewValues={templatePreviewValues(undefined)}
        items={[]}
      />
    );
  }

  it('keeps fields in canonical order and a preset lit while its shape holds', () => {
    let t!: NamingTemplate;
    mount(<Rule onChange={(v) => (t = v)} />);
    expect(q('[data-preview-name]').textContent).toBe('2026-03-27_花树下人像.jpg');
    for (const f of ['date', 'subject']) act(() => q(`[data-field="${f}"]`).click());
    expect(t.fields).toEqual([]);
    expect(q('[data-preview] div').textContent).toBe('（无字段）');
    expect(q('[data-preview-name]').textContent).toBe('IMG_8842.jpg');
    for (const f of ['index', 'date', 'subject']) act(() => q(`[data-field="${f}"]`).click());
    expect(t).toMatchObject({ presetId: 'custom', fields: ['date', 'subject', 'index'] });

    act(() => button('照片/视频日期_地点_主题').click());
    const select = q<HTMLSelectElement>('select');
    type(select, 'YYYY');
    type(select, 'YYYYMMDD');
    expect(t).toEqual({ presetId: 'custom', fields: ['date', 'gps', 'subject'], separator: '_', dateFormat: 'YYYYMMDD' });
    expect(presetActive(t, TEMPLATE_PRESETS[1])).toBe(true);
    expect(presetActive(t, TEMPLATE_PRESETS[0])).toBe(false);
    expect(presetActive({ ...t, separator: '-' }, TEMPLATE_PRESETS[1])).toBe(false);
    // Marked fields say why in their tooltip.
    expect(q('[data-field="gps"]').textContent).toBe('地点·无');
    expect(q('[data-field="gps"]').title).toContain('（⚠ 本批文件没有这个数据，不会出现）');
    expect(q('[data-field="orig"]').title).not.toContain('⚠');
  });
});

describe('writing style tab', () => {
  it('keeps at most 120 characters and counts them', () => {
    function Pref() {
      const [pref, setPref] = useState<StylePref>({ ...DEFAULT_STYLE_PREF });
      const [xmp, setXmp] = useState(false);
      return <PrefTab stylePref={pref} setStylePref={setPref} writeXmp={xmp} setWriteXmp={setXmp} />;
    }
    mount(<Pref />);
    expect(el.textContent).not.toContain('实际发送');
    type(q('[data-style-text]'), '人'.repeat(130));
    expect(q<HTMLTextAreaElement>('[data-style-text]').value).toHaveLength(120);
    expect(el.textContent).toContain('留空就用默认写法。一句话足够（当前 120/120 字），写太长反而容易跑偏。');
    act(() => button('短一点').click());
    expect(el.textContent).toContain('实际发送：短一点，4–8 个字就够，只留最显眼的那个特征');
  });
});

describe('AI service tab', () => {
  function Service({
    initial,
    onChange,
    message: initialMessage = '',
    status = 'idle',
  }: {
    initial: AiSettings;
    onChange: (s: AiSettings, r: string | null, message: string) => void;
    message?: string;
    status?: EngineStatus;
  }) {
    const [s, setS] = useState<AiSettings>(initial);
    const [result, setResult] = useState<string | null>('旧的结果');
    const [testing, setTesting] = useState(false);
    const [message, setMessage] = useState(initialMessage);
    onChange(s, result, message);
    return (
      <ServiceTab
        aiSettings={s}
        setAiSettings={setS}
        connectionTestResult={result}
        setConnectionTestResult={setResult}
        connectionTesting={testing}
        setConnectionTesting={setTesting}
        engineStatus={status}
        lastEngineInfo={null}
        engineMessage={message}
        setEngineMessage={setMessage}
        downloadPercent={null}
        downloadText=""
        ollamaModels={[]}
        checkEngineStatus={() => {}}
        handleDownloadModel={() => {}}
        setStatusText={() => {}}
      />
    );
  }

  it('keeps or resets the model by provider and clears the test result only when it no longer applies', () => {
    let s!: AiSettings;
    let result!: string | null;
    mount(<Service initial={{ provider: 'ollama', model: 'qwen2.5vl:7b' }} onChange={(v, r) => ((s = v), (result = r))} />);
    const provider = () => q<HTMLSelectElement>('[data-provider]');
    const steps: [string, () => void, string, string | null][] = [
      ['model edit keeps the result', () => type(q('[data-model]'), 'qwen2.5vl:7b'), 'qwen2.5vl:7b', '旧的结果'],
      ['to openai keeps the model', () => type(provider(), 'openai'), 'qwen2.5vl:7b', null],
      ['back to ollama keeps a tagged model', () => type(provider(), 'ollama'), 'qwen2.5vl:7b', null],
      ['to openai again', () => type(provider(), 'openai'), 'qwen2.5vl:7b', null],
      ['typing gpt-4o', () => type(q('[data-model]'), 'gpt-4o'), 'gpt-4o', null],
      ['back to ollama: the default', () => type(provider(), 'ollama'), 'qwen2.5vl:3b', null],
    ];
    for (const [name, step, model, want] of steps) {
      step();
      expect([s.model, result], name).toEqual([model, want]);
    }
    expect(el.textContent).toContain('检测会确认两件事：Ollama 是否在运行、当前档位模型是否已下载（约 3GB）。');
    type(q('[data-model]'), 'llava');
    expect(el.textContent).toContain('（3–5GB）');
    type(provider(), 'builtin');
    expect([s.model, q('[data-model]')]).toEqual(['qwen2.5vl:3b', null]);
  });

  it("drops the engine message of the service left behind, and only on a change of service", () => {
    let message = '';
    const unsupported = '当前系统暂不支持内置 AI 引擎，可在「高级设置 → AI 服务」里改用 Ollama 或云 API';
    mount(<Service initial={{ provider: 'builtin', model: 'qwen2.5vl:3b' }} status="down" message={unsupported} onChange={(_, __, m) => (message = m)} />);
    expect(el.textContent).toContain(unsupported);
    type(q('[data-amap-key]'), 'amap-1');
    expect(message).toBe(unsupported);
    type(q<HTMLSelectElement>('[data-provider]'), 'ollama');
    expect(message).toBe('');
    // The Ollama bar then gives its own hint instead of the built-in engine's.
    expect(engineBarText('down', message, 'ollama')).toBe('没连上本机 Ollama：到 https://ollama.com/download 装一个并保持运行。');
  });

  it('holds keys in password boxes; address and key edits clear the result, the AMap key does not', () => {
    let s!: AiSettings;
    let result!: string | null;
    mount(<Service initial={{ provider: 'custom', model: 'm' }} onChange={(v, r) => ((s = v), (result = r))} />);
    expect(q<HTMLInputElement>('[data-api-key]').type).toBe('password');
    expect(q<HTMLInputElement>('[data-amap-key]').type).toBe('password');
    type(q('[data-amap-key]'), 'amap-1');
    expect([s.amapKey, result]).toEqual(['amap-1', '旧的结果']);
    type(q('[data-api-key]'), 'sk-1');
    expect([s.apiKey, result]).toEqual(['sk-1', null]);
    type(q('[data-base-url]'), 'http://127.0.0.1:9/v1');
    expect(s.baseUrl).toBe('http://127.0.0.1:9/v1');
  });
});

describe('engine bar', () => {
  it('says what is missing and offers the matching action', () => {
    const download = vi.fn();
    const check = vi.fn();
    const cases: [EngineStatus, string, string, number | null, string | null][] = [
      ['no-model', '', 'builtin', null, '灵序坊自带 AI 引擎，只差模型文件（共 3.2GB，只需下这一次，下完永久离线可用）。'],
      ['down', '', 'openai', null, '灵序坊靠本机 AI 读懂文件内容。'],
      ['down', '', 'ollama', null, '没连上本机 Ollama：到 https://ollama.com/download 装一个并保持运行。'],
      ['down', '当前系统暂不支持内置 AI 引擎', 'openai', null, '当前系统暂不支持内置 AI 引擎'],
      ['ready', '', 'builtin', null, null],
      ['checking', '', 'builtin', null, null],
    ];
    for (const [status, message, provider, percent, text] of cases) {
      mount(<EngineBar engineStatus={status} engineMessage={message} provider={provider} downloadPercent={percent} downloadText="" onDownload={download} onCheck={check} />);
      if (text === null) expect(q('[data-engine-bar]'), status).toBeNull();
      else expect(q('[data-engine-bar]').textContent, status).toContain(text);
      act(() => root!.unmount());
      root = null;
    }
    mount(<EngineBar engineStatus="no-model" engineMessage="" provider="builtin" downloadPercent={null} downloadText="" onDownload={download} onCheck={check} />);
    act(() => button('下载 AI 模型').click());
    expect(download).toHaveBeenCalledTimes(1);
    act(() =>
      root!.render(<EngineBar engineStatus="no-model" engineMessage="" provider="builtin" downloadPercent={40} downloadText="主模型 1214MB / 2428MB" onDownload={download} onCheck={check} />),
    );
    expect(q('[data-download-progress]').textContent).toBe('主模型 1214MB / 2428MB 40%');
    // The check after a finished download does not take the 100 % away early.
    for (const status of ['checking', 'ready'] as const) {
      act(() => root!.render(<EngineBar engineStatus={status} engineMessage="" provider="builtin" downloadPercent={100} downloadText="下载完成" onDownload={download} onCheck={check} />));
      expect(q('[data-download-progress]').textContent, status).toBe('下载完成 100%');
    }
    expect(button('下载 AI 模型')).toBeUndefined();
    act(() => root!.render(<EngineBar engineStatus="down" engineMessage="" provider="builtin" downloadPercent={null} downloadText="" onDownload={download} onCheck={check} />));
    act(() => button('重新检测').click());
    expect(check).toHaveBeenCalledTimes(1);
  });
});

describe('update button', () => {
  it('shows every state with its label and click', () => {
    const cases: [UpdateStatus, string, boolean, 'check' | 'install' | null, string][] = [
      ['idle', 'v0.0.108', true, 'check', 'text-zinc-400'],
      ['checking', '检查中…', false, null, 'text-zinc-400'],
      ['available', '发现 0.1.0 · 更新', true, 'install', 'text-violet-600'],
      ['latest', '已是最新', true, 'check', 'text-zinc-400'],
      ['downloading', '下载中 42%', false, null, 'bg-zinc-100'],
      ['installing', '正在安装…', false, null, 'bg-zinc-100'],
      ['error', '重试更新', true, 'check', 'text-zinc-400'],
    ];
    for (const [status, label, enabled, action, look] of cases) {
      const check = vi.fn();
      const install = vi.fn();
      mount(<UpdateButton updateStatus={status} updateVersion="0.1.0" updatePercent={42} onCheck={check} onInstall={install} />);
      const b = q<HTMLButtonElement>('button');
      expect([b.textContent, b.disabled, b.title], status).toEqual([label, !enabled, '检查更新']);
      expect(b.className, status).toContain(look);
      act(() => b.click());
      expect([check.mock.calls.length, install.mock.calls.length], status).toEqual([action === 'check' ? 1 : 0, action === 'install' ? 1 : 0]);
      act(() => root!.unmount());
      root = null;
    }
  });
});
