// The faces subsystem as the window uses it. The networks are not in here:
// `scanFaces` loads them (./faceModule) with the first scan.
export * from './types';
export * from './similarity';
export * from './corrections';
export * from './people';
export * from './scan';
export { FACE_CACHE_LIMIT, faceCacheKey, migrateFaceCache, rekeyFaceCache } from './cache';
