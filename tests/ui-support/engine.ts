import type { EngineInfo } from '../../ui/ai/types';

/** The built-in model's size in bytes. */
export const MODEL_BYTES = 3382522816;

/** The built-in engine as the shell reports it: installed with its whole model, not running, unless told otherwise. */
export function engineInfo(over: Partial<EngineInfo> = {}): EngineInfo {
  return {
    engineOk: true,
    modelReady: true,
    modelBytes: MODEL_BYTES,
    modelHave: MODEL_BYTES,
    running: false,
    port: 0,
    device: '',
    error: '',
    supported: true,
    cudaUpgrade: false,
    ...over,
  };
}
