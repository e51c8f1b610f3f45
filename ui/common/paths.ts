// Names of paths, worked out in the page without a round trip to the shell.
// The extension is always that of the base name: a dot in a folder name
// ("/photos/2024.06/IMG_1") is no extension.

/** The text after the last slash or backslash. */
export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

/** The path without its last segment, the trailing separator kept. */
export function folderPart(path: string): string {
  return path.slice(0, Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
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
