export { IS_DESKTOP, invoke, invokeService, listen, NOT_DESKTOP_ERROR } from './bridge';
export type { UnlistenFn } from './bridge';
