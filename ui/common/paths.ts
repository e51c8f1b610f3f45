// Names of paths, worked out in the page without a round trip to the shell.
// The extension is always that of the base name: a dot in a folder name
// ("/photos/2024.06/IMG_1") is no extension.
//
// Only "/" separates folders. A backslash is an ordinary character of a
// name, and the second byte of many GBK, Big5 and Shift-JIS characters
// (運 is DF 5C): reading it as a separator would cut such names apart.

/** The text after the last slash. */
export function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/** `path` without the slashes it may end in. */
export function withoutTrailingSlash(path: string): string {
  return path.replace(/\/+$/, '');
}

/** The path without its last segment, the trailing slash kept. */
export function folderPart(path: string): string {
  return path.slice(0, path.lastIndexOf('/') + 1);
}

/** The text after the last "." of the base name, letter case kept; "" when it has none. */
export function extensionOf(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1);
}

/** `extensionOf` in lower case, for comparing with lists of known kinds. */
export function lowerExtension(path: string): string {
  return extensionOf(path).toLowerCase();
}

/** The base name without its last "." and what follows. */
export function stemOf(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? name : name.slice(0, dot);
}

// The shell hands a name that is not UTF-8 over with each such byte written
// as the character U+10FF00 + byte; the path keeps that form, so that the
// shell finds the file again. Only what the user reads is decoded.
const BYTE_ESCAPE = 0x10ff00;
const ESCAPED = /[\u{10FF00}-\u{10FFFF}]/u;

/** The bytes a name in the shell's form stands for. */
export function nameBytes(name: string): Uint8Array {
  const out: number[] = [];
  const utf8 = new TextEncoder();
  for (const ch of name) {
    const cp = ch.codePointAt(0)!;
    if (cp >= BYTE_ESCAPE) out.push(cp - BYTE_ESCAPE);
    else out.push(...utf8.encode(ch));
  }
  return Uint8Array.from(out);
}

/**
 * A file or folder name as the user reads it: the name itself when it is
 * UTF-8, else its bytes decoded as GB18030 (GBK names from zip archives
 * made on Chinese Windows), as document texts are. The whole name is
 * decoded at once: its plain ASCII bytes may be the second halves of
 * two-byte characters.
 */
export function readableName(name: string): string {
  if (!ESCAPED.test(name)) return name;
  const bytes = nameBytes(name);
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return new TextDecoder('gb18030').decode(bytes);
  }
}

/** `readableName` of every segment of a path. */
export function readablePath(path: string): string {
  return ESCAPED.test(path) ? path.split('/').map(readableName).join('/') : path;
}

/**
 * The last segment of a folder path as every text of the window shows it
 * (a GBK name decoded), trailing separators ignored.
 */
export function shownFolderName(path: string): string {
  return readableName(baseName(withoutTrailingSlash(path))) || readablePath(path);
}
