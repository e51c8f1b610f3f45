// Records of the people library shared across the interface.

/** An entry of the people library. */
export interface Person {
  id: string;
  name: string;
  /** At most 8 face descriptors of 128 floats, newest last. */
  vectors: number[][];
  /** JPEG data URL of a face thumbnail. */
  cover?: string;
  updatedAt: number;
}
