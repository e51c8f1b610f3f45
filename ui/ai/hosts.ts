// Service addresses, fixed at build time. Builds and tests may point them at
// other hosts (for example loopback stand-ins) through VITE_* variables.

function configured(value: unknown, fallback: string): string {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : fallback;
}

/** The local Ollama server. */
export const OLLAMA_BASE_URL: string = configured(import.meta.env.VITE_OLLAMA_BASE_URL, 'http://localhost:11434');

/** Base address (with its /v1) of the OpenAI API. */
export const OPENAI_BASE_URL: string = configured(import.meta.env.VITE_OPENAI_BASE_URL, 'https://api.openai.com/v1');

/** Origin of Google's Generative Language API. */
export const GEMINI_API_ORIGIN: string = configured(
  import.meta.env.VITE_GEMINI_API_ORIGIN,
  'https://generativelanguage.googleapis.com',
).replace(/\/+$/, '');

/** Web sites named in the connection hints. */
export const OLLAMA_SITE = 'https://ollama.com';
export const GEMINI_KEY_SITE = 'https://aistudio.google.com/apikey';
