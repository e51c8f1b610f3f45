// Native dialogs of the shell.
import { invokeService } from './bridge';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** Chosen paths, or null when the user cancelled. */
export async function openDialog(options: OpenDialogOptions = {}): Promise<string[] | null> {
  const picked = await invokeService<string[] | null>('dialog', 'open', { options });
  return picked && picked.length ? picked : null;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The chosen path, or null when the user cancelled. */
export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invokeService<string | null>('dialog', 'save', { options });
}

export type MessageKind = 'info' | 'warning' | 'error';

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  /** 'ok' (default) or 'okCancel'; with okCancel the answer tells which was chosen. */
  buttons?: 'ok' | 'okCancel';
  okLabel?: string;
  cancelLabel?: string;
}

/** Shows a message box; true when the user chose OK. */
export function message(text: string, options: MessageOptions = {}): Promise<boolean> {
  return invokeService<boolean>('dialog', 'message', { message: text, ...options });
}
