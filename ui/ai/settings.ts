// The chosen AI service: constants, and how the record is kept. The record
// lives in web storage without its two keys; the keys live in the system's
// secure credential store.
import { deleteSecret, getSecret, setSecret } from '../shell/credentials';
import { OPENAI_BASE_URL } from './hosts';
import type { AiSettings, OllamaTier, ProviderPreset } from './types';
import { asRecord, readStoredJson, webStorage, writeStoredJson } from '../common/storage';

export { OLLAMA_BASE_URL } from './hosts';

export const OLLAMA_TIERS: readonly OllamaTier[] = Object.freeze([
  {
    id: 'fast',
    name: '快速档',
    model: 'qwen2.5vl:3b',
    size: '约 3GB',
    hint: '下载快、跑得快，普通照片命名够用；老电脑或笔记本选这个',
  },
  {
    id: 'quality',
    name: '质量档',
    model: 'qwen2.5vl:7b',
    size: '约 5GB',
    hint: '命名更准，复杂场景（多人、远景、图上有字）更稳；建议 16GB 内存以上',
  },
]);

export const DEFAULT_OLLAMA_MODEL: string = OLLAMA_TIERS[0].model;

export const CLOUD_PRESETS: Readonly<Record<string, ProviderPreset>> = Object.freeze({
  openai: {
    baseUrl: OPENAI_BASE_URL,
    hint: 'OpenAI 官方接口。填你自己开通的 Key 和带视觉能力的模型名，需海外网络和付费账户',
  },
  gemini: {
    baseUrl: '',
    hint: 'Google 官方接口。填你自己的 API Key 和模型名（需支持图片），国内需科学上网，有免费额度',
  },
  custom: {
    baseUrl: '',
    hint: '任何 OpenAI 兼容服务都行（LM Studio / 硅基流动 / OpenRouter…）：填该服务的地址、Key 和它家带视觉能力的模型名',
  },
});

export const AI_SETTINGS_KEY = 'sv_ai_settings';

/** Names of the two entries in the credential store. */
export const SECRET_NAMES = Object.freeze({ apiKey: 'sv_ai_api_key', amapKey: 'sv_amap_key' });
const KEY_FIELDS = ['apiKey', 'amapKey'] as const;
type KeyField = (typeof KEY_FIELDS)[number];

export function defaultAiSettings(): AiSettings {
  return { provider: 'builtin', model: DEFAULT_OLLAMA_MODEL };
}

/** The model kept when the user picks another provider. */
export function modelForProvider(provider: string, model: string): string {
  if (provider === 'builtin') return DEFAULT_OLLAMA_MODEL;
  if (provider === 'ollama') return model.includes(':') ? model : DEFAULT_OLLAMA_MODEL;
  return model;
}

const defaultStorage = webStorage;

/**
 * Writes to one credential entry go one at a time, and of the values that
 * wait only the newest is sent: a burst of edits ends with the entry holding
 * the last value, whatever order the store would finish parallel writes in.
 * A caller's promise settles with the write that carries its value or a
 * newer one; a failure is passed on only when no newer value follows it.
 */
interface KeyLane {
  busy: boolean;
  next: { value: string; settle: { resolve: () => void; reject: (e: unknown) => void }[] } | null;
}
const keyLanes = new Map<string, KeyLane>();

function writeKey(name: string, value: string): Promise<void> {
  let lane = keyLanes.get(name);
  if (!lane) keyLanes.set(name, (lane = { busy: false, next: null }));
  const l = lane;
  return new Promise<void>((resolve, reject) => {
    if (l.next) {
      l.next.value = value;
      l.next.settle.push({ resolve, reject });
    } else {
      l.next = { value, settle: [{ resolve, reject }] };
    }
    if (!l.busy) void drainKeyLane(name, l);
  });
}

async function drainKeyLane(name: string, lane: KeyLane): Promise<void> {
  lane.busy = true;
  while (lane.next) {
    const job = lane.next;
    lane.next = null;
    try {
      if (job.value) await setSecret(name, job.value);
      else await deleteSecret(name);
      job.settle.forEach((w) => w.resolve());
    } catch (err) {
      // Set again by a write that came in meanwhile.
      const newer = lane.next as KeyLane['next'];
      if (newer) newer.settle.push(...job.settle);
      else job.settle.forEach((w) => w.reject(err));
    }
  }
  lane.busy = false;
}

const KEY_LABELS: Record<KeyField, string> = { apiKey: 'API Key', amapKey: '地名识别 Key' };

function failureText(err: unknown): string {
  if (typeof err === 'string' && err) return err;
  if (err instanceof Error && err.message) return err.message;
  return '系统密钥环没有回应';
}

function readStoredObject(storage: Storage | undefined): Record<string, unknown> | null {
  return asRecord(readStoredJson(AI_SETTINGS_KEY, storage));
}

function writeStoredObject(storage: Storage | undefined, value: Record<string, unknown>): void {
  // A full or unavailable storage loses only this write.
  writeStoredJson(AI_SETTINGS_KEY, value, storage);
}

function withoutKeys(settings: Record<string, unknown>): Record<string, unknown> {
  const rest = { ...settings };
  for (const field of KEY_FIELDS) delete rest[field];
  return rest;
}

/**
 * Reads the record: the stored object over the defaults, with the two keys
 * from the credential store. A key still found in the stored JSON is moved
 * into the credential store and the JSON rewritten without it; when the store
 * refuses it, the JSON is left as it was so the key is not lost.
 */
export async function loadAiSettings(storage: Storage | undefined = defaultStorage()): Promise<AiSettings> {
  const stored = readStoredObject(storage);
  const settings: AiSettings = { ...defaultAiSettings(), ...(stored ?? {}) };
  const rewritten = stored ? { ...stored } : null;
  let changed = false;

  for (const field of KEY_FIELDS) {
    if (stored && Object.prototype.hasOwnProperty.call(stored, field)) {
      const value = stored[field];
      if (typeof value === 'string' && value !== '') {
        try {
          await writeKey(SECRET_NAMES[field], value);
          delete rewritten![field];
          changed = true;
        } catch {
          // Kept where it was; the next read tries again.
        }
        settings[field] = value;
        continue;
      }
      delete rewritten![field];
      changed = true;
    }
    const secret = await getSecret(SECRET_NAMES[field]);
    if (typeof secret === 'string' && secret !== '') settings[field] = secret;
    else delete settings[field];
  }

  if (changed && rewritten) writeStoredObject(storage, rewritten);
  return settings;
}

function keyValue(settings: AiSettings | undefined, field: KeyField): string {
  const value = settings?.[field];
  return typeof value === 'string' ? value : '';
}

/**
 * Stores the record: the JSON without the keys, and each key in the
 * credential store (an empty key removes its entry). With `previous`, only
 * keys that changed are written. Resolves false when a key could not be
 * stored; it is then kept nowhere but in memory, and `onFailure` gets the
 * message for the user ("API Key 保存失败：" and why).
 */
export async function saveAiSettings(
  settings: AiSettings,
  previous?: AiSettings,
  storage: Storage | undefined = defaultStorage(),
  onFailure?: (message: string) => void,
): Promise<boolean> {
  saveAiRecord(settings, storage);
  return saveAiKeys(settings, previous, onFailure);
}

/** Stores the record without its keys in web storage. */
export function saveAiRecord(settings: AiSettings, storage: Storage | undefined = defaultStorage()): void {
  writeStoredObject(storage, withoutKeys(settings));
}

/** Whether the two records hold the same keys. */
export function sameKeys(a: AiSettings | undefined, b: AiSettings | undefined): boolean {
  return KEY_FIELDS.every((field) => keyValue(a, field) === keyValue(b, field));
}

/** The credential store's half of saveAiSettings: the keys that differ from `previous`. */
export async function saveAiKeys(settings: AiSettings, previous?: AiSettings, onFailure?: (message: string) => void): Promise<boolean> {
  const writes = KEY_FIELDS.filter((field) => !previous || keyValue(previous, field) !== keyValue(settings, field)).map(
    (field) =>
      writeKey(SECRET_NAMES[field], keyValue(settings, field)).then(
        () => true,
        (err: unknown) => {
          onFailure?.(`${KEY_LABELS[field]} 保存失败：${failureText(err)}`);
          return false;
        },
      ),
  );
  return (await Promise.all(writes)).every(Boolean);
}
