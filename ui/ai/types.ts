// Records shared by the AI clients and their callers.

/** One part of the single user message sent to any AI service. */
export type ChatPart =
  | { type: 'text'; text: string }
  | { type: 'image_url'; image_url: { url: string } };

/** Status record of the built-in engine, as `engine_info` / `engine_start` answer it. */
export interface EngineInfo {
  engineOk: boolean;
  modelReady: boolean;
  modelBytes: number;
  modelHave: number;
  running: boolean;
  port: number;
  device: string;
  error: string;
  supported: boolean;
  cudaUpgrade: boolean;
}

/** Payload of "engine-progress" and "model-progress". */
export interface DownloadProgress {
  which: 'main' | 'mmproj' | 'engine' | string;
  downloaded: number;
  total: number;
  percent: number;
}

export type ProviderId = 'builtin' | 'ollama' | 'openai' | 'gemini' | 'custom';

/** The user's choice of AI service. The two keys never go to web storage. */
export interface AiSettings {
  provider: ProviderId | string;
  model: string;
  baseUrl?: string;
  apiKey?: string;
  amapKey?: string;
  /** Fields written by other versions are kept as they are. */
  [field: string]: unknown;
}

export interface OllamaTier {
  id: string;
  name: string;
  model: string;
  size: string;
  hint: string;
}

export interface ProviderPreset {
  baseUrl: string;
  hint: string;
}

/** One progress report of an Ollama pull. */
export interface OllamaPullProgress {
  status: string;
  percent: number;
  completed?: number;
  total?: number;
}
