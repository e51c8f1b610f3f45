// Records of the faces and the people library shared across the interface.
// Plain type aliases, so that the window's loose records accept them.

/** An entry of the people library. */
export type Person = {
  id: string;
  name: string;
  /** At most 8 face descriptors of 128 floats, newest last. */
  vectors: number[][];
  /** JPEG data URL of a face thumbnail. */
  cover?: string;
  /** The cover is one the shell made (a face thumbnail of the shell's pixels, or re-made by it): it may be drawn. */
  coverMade?: true;
  updatedAt: number;
};

/** Identifies one version of a photo on disk. */
export type FileStamp = {
  size: number;
  mtimeMs: number;
};

/** A face handed to clustering. */
export type ClusterFace = {
  /** Index of its file in the batch. */
  idx: number;
  descriptor: number[];
  thumb: string;
  /** The main face of its file. */
  main: boolean;
  area: number;
  quality: number;
};

/** A face as a person of the batch keeps it (no area). */
export type ClusterFaceRef = {
  idx: number;
  thumb: string;
  main: boolean;
  quality: number;
  descriptor: number[];
};

export type SuspectGuess = {
  name: string;
  score: number;
};

export type PersonMatch = {
  name: string;
  score: number;
};

/** A person found in the batch. */
export type FaceCluster = {
  id: string;
  /** "" while unnamed. */
  name: string;
  score: number;
  cover: string;
  fileIdxs: number[];
  mainFileIdxs: number[];
  suspect?: SuspectGuess;
  vectors: number[][];
  faces: ClusterFaceRef[];
};

/** Two groups that may be one person: indexes into the list given, a < b. */
export type MergePair = {
  a: number;
  b: number;
  score: number;
};

export type AutoNameMatch = {
  index: number;
  name: string;
  score: number;
};

/** Two clusters of the batch that may be one person. */
export type MergeSuggestion = {
  aId: string;
  bId: string;
  score: number;
};

export type DismissedSuspect = {
  name: string;
  d: number[];
};

export type DismissedMergePair = {
  a: number[];
  b: number[];
};

/** Photos of a scan done so far, of its total. */
export type FaceScanProgress = {
  done: number;
  total: number;
};

/** Faces detected and photos scanned by the last scan. */
export type FaceCounts = {
  faces: number;
  photos: number;
};
