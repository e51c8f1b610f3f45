// Self-update service: one compiled-in feed, signed packages.
import { invokeService, listen } from './bridge';

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date?: string;
  body?: string;
}

export class Update implements UpdateInfo {
  version: string;
  currentVersion: string;
  date?: string;
  body?: string;
  constructor(info: UpdateInfo, private readonly rid: number) {
    this.version = info.version;
    this.currentVersion = info.currentVersion;
    this.date = info.date;
    this.body = info.body;
  }

  /** Downloads, verifies and installs the package; progress goes to `onEvent`. */
  async downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void> {
    const channel = `sorvio://updater-progress/${this.rid}`;
    const stop = onEvent ? listen<DownloadEvent>(channel, onEvent) : () => {};
    try {
      await invokeService('updater', 'download_and_install', { rid: this.rid, channel });
    } finally {
      stop();
    }
  }
}

/** Asks the feed for a newer version; null when the application is current. */
export async function check(): Promise<Update | null> {
  const found = await invokeService<(UpdateInfo & { rid: number }) | null>('updater', 'check', {});
  return found ? new Update(found, found.rid) : null;
}
