// Messages between the page and the face worker.
import type { FaceScanResult } from './cache';
import type { FaceBackend, LoadedNets, NetsSource } from './nets';

export const DECODE_FAILURE = '图片解码失败';

export type FaceWorkerAsk =
  | { kind: 'load'; source: NetsSource; order: FaceBackend[] | null }
  /** Detection on the shell's RGBA pixels of a picture (the only pictures the networks see). */
  | { kind: 'detectPixels'; data: ArrayBuffer; width: number; height: number };

export type FaceWorkerRequest = FaceWorkerAsk & { id: number };

export interface FaceWorkerReply {
  id: number;
  loaded?: LoadedNets;
  result?: FaceScanResult | null;
  error?: string;
}
