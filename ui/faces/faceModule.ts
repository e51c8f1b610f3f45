// The face module: the networks and everything that needs them, loaded by
// the first face scan as a chunk of its own. It also hands on the library
// and similarity helpers, so that its users need only this one import.
export { ensureFaceModels, detectAllFaces, detectFacesInImage, faceThumbnail, ssdAvailable, faceBackend } from './detect';
export { faceQuality, dropOverlappingFaces, boxIoU } from './quality';
export { clusterFaces, matchPerson, suspectPerson } from './match';
export { cosine, mergeKnownSameName } from './similarity';
export { loadPeople, savePeople, rememberPerson, setPersonVectors } from './people';
