// The batch row shared by the naming pipeline, the template, the table and the rename engine.

export type ItemStatus = 'pending' | 'done' | 'error';

export interface FileItem {
  /** The file's full path. */
  path: string;
  /** File name with its extension, as listed. */
  name: string;
  /** Text after the last "." of `name` (the whole name when it has no dot). */
  ext: string;
  /** Proposed name: a stem without extension; "" when none. */
  suggested: string;
  /** The name as generated, before any edit. */
  aiName?: string;
  summary: string;
  /** Region text of the photo's position. */
  gps: string;
  landmark?: string;
  /** Capture date as "YYYY-MM-DD"; "" when none was found. */
  date?: string;
  /** Capture time in epoch milliseconds. */
  ts?: number;
  status: ItemStatus;
  error?: string;
  /** Recognised person's name. */
  person?: string;
  /** Why the file could not be moved into a person's folder; it stayed where it was. */
  moveError?: string;
  /** "p1", "p2" …, the same on both files of a pair. */
  pairId?: string;
  /** True on the pair's main file (HEIC or RAW), false on its partner. */
  pairMain?: boolean;
}
