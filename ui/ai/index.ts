// AI providers and the built-in engine client.
export {
  IS_DESKTOP,
  ENGINE_INFO_DEFAULT,
  engineInfo,
  startEngine,
  ensureEngine,
  downloadModels,
  downloadEngineRuntime,
  engineChatRaw,
  engineChatCore,
  postEngineChat,
  isContextOverflow,
} from './engine';
export { shrinkImage, setImageCodec, type ImageCodec, type FittedJpeg } from './image';
export {
  OLLAMA_BASE_URL,
  OLLAMA_TIERS,
  DEFAULT_OLLAMA_MODEL,
  CLOUD_PRESETS,
  AI_SETTINGS_KEY,
  defaultAiSettings,
  modelForProvider,
  loadAiSettings,
  saveAiSettings,
} from './settings';
export { chatWithProvider, pingOllama, listOllamaModels, ollamaChat, openAiChat, geminiChat, cloudHttpError } from './providers';
export { testConnection, pullOllamaModel } from './connection';
export type * from './types';
