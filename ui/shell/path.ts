// Path service of the shell (native path rules of the platform).
import { invokeService } from './bridge';

export function appDataDir(): Promise<string> {
  return invokeService<string>('path', 'resolve_directory', { directory: 'AppData' });
}
export function join(...paths: string[]): Promise<string> {
  return invokeService<string>('path', 'join', { paths });
}
export function dirname(path: string): Promise<string> {
  return invokeService<string>('path', 'dirname', { path });
}
export function basename(path: string, ext?: string): Promise<string> {
  return invokeService<string>('path', 'basename', { path, ext });
}
export function extname(path: string): Promise<string> {
  return invokeService<string>('path', 'extname', { path });
}
export function normalize(path: string): Promise<string> {
  return invokeService<string>('path', 'normalize', { path });
}
export function resolve(...paths: string[]): Promise<string> {
  return invokeService<string>('path', 'resolve', { paths });
}
export const sep = '/';
