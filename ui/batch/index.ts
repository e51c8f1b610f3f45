// The batch: walk, pairing, load handlers, templates, history, renames.
export * from './types';
export * from './walk';
export * from './load';
export * from './history';
export * from './rename';
export * from './apply';
export * from './template';
export * from './dates';
export * from './orientation';
export * from './sort';
export * from './replace';
export * from './watch';
