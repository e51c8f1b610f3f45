// Messages between the page and the face worker.
import type { FaceScanResult } from './cache';
import type { FaceBackend, LoadedNets, NetsSource } from './nets';

export const DECODE_FAILURE = '图片解码失败';

export type FaceWorkerAsk =
  | { kind: 'load'; source: NetsSource; order: FaceBackend[] | null }
  | { kind: 'detect'; dataUrl: string }
  /** Detection on a preview still to be made: RGBA pixels, encoded as a JPEG of this quality first. */
  | { kind: 'detectPixels'; data: ArrayBuffer; width: number; height: number; quality: number };

export type FaceWorkerRequest = FaceWorkerAsk & { id: number };

export interface FaceWorkerReply {
  id: number;
  loaded?: LoadedNets;
  result?: FaceScanResult | null;
  error?: string;
}
