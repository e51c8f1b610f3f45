// Settings of a deployment, fixed at build time through VITE_* variables.

function configured(value: unknown, fallback: string): string {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : fallback;
}

/** Where feedback goes: the maker's mailbox. */
export const FEEDBACK_EMAIL: string = configured(import.meta.env.VITE_FEEDBACK_EMAIL, 'feedback@sorvio.app');
