export * from './types';
export * from './media';
export * from './preview';
export * from './document';
export * from './geo';
export * from './hosts';
