// Path service of the shell (native path rules of the platform).
import { invokeService } from './bridge';

export type BaseDirectory =
  | 'AppData'
  | 'AppConfig'
  | 'AppCache'
  | 'AppLocalData'
  | 'AppLog'
  | 'Home'
  | 'Temp'
  | 'Document'
  | 'Download'
  | 'Picture'
  | 'Video'
  | 'Audio'
  | 'Desktop';

/** A folder of the system or of the application, optionally with a path below it. */
export function resolveDirectory(directory: BaseDirectory, path?: string): Promise<string> {
  return invokeService<string>('path', 'resolve_directory', path ? { directory, path } : { directory });
}
export function appDataDir(): Promise<string> {
  return resolveDirectory('AppData');
}
export function appConfigDir(): Promise<string> {
  return resolveDirectory('AppConfig');
}
export function appCacheDir(): Promise<string> {
  return resolveDirectory('AppCache');
}
export function appLogDir(): Promise<string> {
  return resolveDirectory('AppLog');
}
export function homeDir(): Promise<string> {
  return resolveDirectory('Home');
}
export function isAbsolute(path: string): Promise<boolean> {
  return invokeService<boolean>('path', 'is_absolute', { path });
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
