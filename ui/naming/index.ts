export * from './types';
export * from './freeText';
export * from './repair';
export * from './structured';
export * from './compose';
export * from './style';
