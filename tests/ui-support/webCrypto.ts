// The web view has WebCrypto as a global; Debian's Node 18 keeps it in
// node:crypto only. Interface tests see it where the page does.
import { webcrypto } from 'node:crypto';

if (!(globalThis as { crypto?: Crypto }).crypto?.subtle) {
  Object.defineProperty(globalThis, 'crypto', { value: webcrypto, configurable: true, writable: true });
}
