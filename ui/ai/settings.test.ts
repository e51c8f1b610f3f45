import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, removeBridge, type FakeBridge } from '../../tests/ui-support/bridge';
import { MemoryStorage } from '../../tests/ui-support/storage';

type SettingsModule = typeof import('./settings');

let bridge: FakeBridge;
let secrets: Map<string, string>;
let storage: MemoryStorage;
let s: SettingsModule;

function credentialBridge(): FakeBridge {
  secrets = new Map();
  return installBridge({
    'plugin:credentials|get': ({ name }) => secrets.get(name) ?? null,
    'plugin:credentials|set': ({ name, value }) => void secrets.set(name, value),
    'plugin:credentials|delete': ({ name }) => void secrets.delete(name),
  });
}

beforeEach(async () => {
  bridge = credentialBridge();
  storage = new MemoryStorage();
  vi.resetModules();
  s = await import('./settings');
});
afterEach(() => removeBridge());

const stored = () => JSON.parse(storage.getItem('sv_ai_settings')!);

describe('constants', () => {
  it('offers the two Ollama tiers and defaults to the first', () => {
    expect(s.OLLAMA_TIERS.map((t) => [t.id, t.name, t.model, t.size])).toEqual([
      ['fast', '快速档', 'qwen2.5vl:3b', '约 3GB'],
      ['quality', '质量档', 'qwen2.5vl:7b', '约 5GB'],
    ]);
    expect(s.DEFAULT_OLLAMA_MODEL).toBe('qwen2.5vl:3b');
    expect(Object.keys(s.CLOUD_PRESETS)).toEqual(['openai', 'gemini', 'custom']);
    expect(s.CLOUD_PRESETS.openai.baseUrl).toMatch(/^https:\/\/.+\/v1$/);
    expect(s.OLLAMA_BASE_URL).toBe('http://localhost:11434');
  });

  it.each([
    ['builtin', 'gpt-4o', 'qwen2.5vl:3b'],
    ['ollama', 'llava:13b', 'llava:13b'],
    ['ollama', 'gpt-4o', 'qwen2.5vl:3b'],
    ['openai', 'gpt-4o', 'gpt-4o'],
    ['gemini', 'qwen2.5vl:3b', 'qwen2.5vl:3b'],
  ])('switching to %s keeps %s as %s', (provider, model, expected) => {
    expect(s.modelForProvider(provider, model)).toBe(expected);
  });
});

describe('loadAiSettings', () => {
  it.each([
    ['nothing stored', null, { provider: 'builtin', model: 'qwen2.5vl:3b' }],
    ['bad JSON', '{provider', { provider: 'builtin', model: 'qwen2.5vl:3b' }],
    ['a JSON array', '[1,2]', { provider: 'builtin', model: 'qwen2.5vl:3b' }],
    ['only the provider', '{"provider":"ollama"}', { provider: 'ollama', model: 'qwen2.5vl:3b' }],
    [
      'stored fields and unknown ones',
      '{"provider":"custom","model":"m","baseUrl":"http://x/v1","future":{"a":1}}',
      { provider: 'custom', model: 'm', baseUrl: 'http://x/v1', future: { a: 1 } },
    ],
  ])('%s', async (_n, raw, expected) => {
    if (raw !== null) storage.setItem('sv_ai_settings', raw);
    expect(await s.loadAiSettings(storage)).toEqual(expected);
  });

  it('reads the keys from the credential store', async () => {
    secrets.set(s.SECRET_NAMES.apiKey, 'sk-live');
    secrets.set(s.SECRET_NAMES.amapKey, 'amap-1');
    storage.setItem('sv_ai_settings', '{"provider":"openai","model":"gpt-4o"}');
    expect(await s.loadAiSettings(storage)).toEqual({ provider: 'openai', model: 'gpt-4o', apiKey: 'sk-live', amapKey: 'amap-1' });
  });

  it('moves keys found in the stored JSON into the credential store', async () => {
    storage.setItem('sv_ai_settings', '{"provider":"gemini","model":"g","apiKey":"AIza-old","amapKey":"amap-old"}');
    const settings = await s.loadAiSettings(storage);
    expect(settings).toMatchObject({ provider: 'gemini', apiKey: 'AIza-old', amapKey: 'amap-old' });
    expect(secrets.get(s.SECRET_NAMES.apiKey)).toBe('AIza-old');
    expect(secrets.get(s.SECRET_NAMES.amapKey)).toBe('amap-old');
    expect(stored()).toEqual({ provider: 'gemini', model: 'g' });
  });

  it('keeps a key in the JSON when the credential store refuses it, so nothing is lost', async () => {
    bridge.commands['plugin:credentials|set'] = () => {
      throw '钥匙串不可用';
    };
    storage.setItem('sv_ai_settings', '{"provider":"openai","apiKey":"sk-keep"}');
    const settings = await s.loadAiSettings(storage);
    expect(settings.apiKey).toBe('sk-keep');
    expect(stored().apiKey).toBe('sk-keep');
  });

  it('treats an unreachable credential store as no keys', async () => {
    removeBridge();
    vi.resetModules();
    s = await import('./settings');
    storage.setItem('sv_ai_settings', '{"provider":"openai","model":"m"}');
    expect(await s.loadAiSettings(storage)).toEqual({ provider: 'openai', model: 'm' });
  });
});

describe('saveAiSettings', () => {
  it('writes the record without keys and the keys to the credential store', async () => {
    const ok = await s.saveAiSettings({ provider: 'openai', model: 'gpt-4o', apiKey: 'sk-new', amapKey: '' }, undefined, storage);
    expect(ok).toBe(true);
    expect(storage.getItem('sv_ai_settings')).not.toContain('sk-new');
    expect(stored()).toEqual({ provider: 'openai', model: 'gpt-4o' });
    expect(secrets.get(s.SECRET_NAMES.apiKey)).toBe('sk-new');
    expect(bridge.calls.map((c) => c.cmd)).toContain('plugin:credentials|delete');
  });

  it('removes an emptied key and leaves unchanged keys alone', async () => {
    secrets.set(s.SECRET_NAMES.apiKey, 'sk-old');
    secrets.set(s.SECRET_NAMES.amapKey, 'amap');
    const before = { provider: 'openai', model: 'm', apiKey: 'sk-old', amapKey: 'amap' };
    await s.saveAiSettings({ ...before, apiKey: '' }, before, storage);
    expect(secrets.has(s.SECRET_NAMES.apiKey)).toBe(false);
    expect(secrets.get(s.SECRET_NAMES.amapKey)).toBe('amap');
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['plugin:credentials|delete']);
  });

  it('reports a key it could not store, and never writes it in the clear', async () => {
    bridge.commands['plugin:credentials|set'] = () => {
      throw '钥匙串不可用';
    };
    const told: string[] = [];
    expect(await s.saveAiSettings({ provider: 'gemini', model: 'g', apiKey: 'AIza-x' }, undefined, storage, (m) => told.push(m))).toBe(false);
    expect(storage.getItem('sv_ai_settings')).not.toContain('AIza-x');
    expect(told).toEqual(['API Key 保存失败：钥匙串不可用']);
  });

  it('a burst of edits ends with the store holding the last one, however slowly each write finishes', async () => {
    // Each write takes longer than the next would: parallel writes would finish newest first.
    let inFlight = 0;
    let most = 0;
    const sets: string[] = [];
    bridge.commands['plugin:credentials|set'] = async ({ name, value }) => {
      inFlight++;
      most = Math.max(most, inFlight);
      sets.push(value);
      await new Promise((r) => setTimeout(r, Math.max(1, 40 - sets.length * 4)));
      secrets.set(name, value);
      inFlight--;
    };
    const typed = 'sk-0123456789';
    let previous: Record<string, unknown> = { provider: 'custom', model: 'm' };
    const saves: Promise<boolean>[] = [];
    for (let i = 1; i <= typed.length; i++) {
      const next = { ...previous, apiKey: typed.slice(0, i) };
      saves.push(s.saveAiSettings(next as never, previous as never, storage));
      previous = next;
    }
    expect(await Promise.all(saves)).toEqual(saves.map(() => true));
    expect(secrets.get(s.SECRET_NAMES.apiKey)).toBe(typed);
    expect(most).toBe(1);
    // Waiting values are replaced by newer ones, never all sent.
    expect(sets.length).toBeLessThan(typed.length);
    expect(sets.at(-1)).toBe(typed);
  });

  it('a failed write followed by a newer value is not reported; a failed last write is', async () => {
    let calls = 0;
    bridge.commands['plugin:credentials|set'] = async ({ name, value }) => {
      calls++;
      await new Promise((r) => setTimeout(r, 10));
      if (value === 'bad' || value === 'last-bad') throw '无法保存到系统密钥环：locked';
      secrets.set(name, value);
    };
    const told: string[] = [];
    const base = { provider: 'custom', model: 'm' };
    const first = s.saveAiSettings({ ...base, apiKey: 'bad' }, base, storage, (m) => told.push(m));
    const second = s.saveAiSettings({ ...base, apiKey: 'good' }, { ...base, apiKey: 'bad' }, storage, (m) => told.push(m));
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect(secrets.get(s.SECRET_NAMES.apiKey)).toBe('good');
    expect(told).toEqual([]);
    expect(await s.saveAiSettings({ ...base, amapKey: 'last-bad' }, base, storage, (m) => told.push(m))).toBe(false);
    expect(told).toEqual(['地名识别 Key 保存失败：无法保存到系统密钥环：locked']);
    expect(calls).toBe(3);
  });

  it('round-trips through load', async () => {
    await s.saveAiSettings({ provider: 'custom', model: 'm', baseUrl: 'http://h/v1', apiKey: 'k1', amapKey: 'a1' }, undefined, storage);
    expect(await s.loadAiSettings(storage)).toEqual({ provider: 'custom', model: 'm', baseUrl: 'http://h/v1', apiKey: 'k1', amapKey: 'a1' });
  });
});
