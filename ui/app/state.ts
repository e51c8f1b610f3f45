// Records the window holds for flows that are wired in later.
import type { FileItem } from '../batch/types';
import type { TemplateField, TemplateValues } from '../batch/template';
import { isStillToName } from '../naming/run';

export type EngineStatus = 'idle' | 'checking' | 'ready' | 'no-model' | 'down';
export type UpdateStatus = 'idle' | 'checking' | 'available' | 'latest' | 'downloading' | 'installing' | 'error';
export type SettingsTab = 'rule' | 'service' | 'pref' | 'ability';

export type { GenerateProgress } from '../naming/run';

export type { ClusterFace, FaceCluster, FaceCounts, FaceScanProgress, MergeSuggestion } from '../faces/types';

export type { FacePreview } from '../faces/FaceDialogs';

export type { FolderWatcher } from '../batch/watch';

/** Path to the `suggested` value it had before the last replace. */
export type ReplaceUndo = Record<string, string>;

const withoutExt = (name: string) => name.replace(/\.[^.]*$/u, '');

/** Rows still to name. */
export function remainingCount(items: readonly FileItem[]): number {
  return items.filter(isStillToName).length;
}

export const SAMPLE_TEMPLATE_VALUES: Readonly<TemplateValues> = Object.freeze({
  orig: 'IMG_8842',
  ext: 'jpg',
  date: '2026-03-27',
  type: 'jpg',
  subject: '花树下人像',
  gps: '',
  index: 1,
});

/** Per template field, whether any row has a value for it. */
export function templateFieldAvailability(items: readonly FileItem[]): Record<TemplateField, boolean> {
  return {
    date: items.some((it) => !!it.date),
    gps: items.some((it) => !!it.gps),
    project: false,
    subject: items.some((it) => !!it.suggested),
    index: items.some((it) => !!it.suggested),
    type: items.some((it) => !!it.ext),
    ext: items.some((it) => !!it.ext),
    orig: items.some((it) => !!it.name),
  };
}

export function sampleItemOf(items: readonly FileItem[]): FileItem | undefined {
  return items.find((it) => !!it.suggested);
}

export function templatePreviewValues(sample: FileItem | undefined): TemplateValues {
  if (!sample) return { ...SAMPLE_TEMPLATE_VALUES };
  const values: TemplateValues = {
    orig: withoutExt(sample.name),
    ext: sample.ext,
    type: sample.ext,
    subject: sample.suggested,
    gps: sample.gps,
    index: 1,
  };
  if (sample.date) values.date = sample.date;
  return values;
}
