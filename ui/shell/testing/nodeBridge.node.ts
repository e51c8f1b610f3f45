// A bridge for Vitest (Node): implements the shell's fs and path commands with
// Node's fs on real folders, with the same rules as the native service where
// they matter for callers: rename and copy never replace an existing target,
// errors are plain strings. It does not check the capability, streams nothing
// and keeps no per-window state; the native service has its own tests.
import * as fs from 'node:fs';
import * as nodePath from 'node:path';
import type { NativeBridge } from '../bridge';

type Args = Record<string, any>;

function errorText(e: unknown): string {
  const err = e as NodeJS.ErrnoException;
  return err && err.message ? err.message : String(e);
}

function infoOf(st: fs.Stats, isSymlink = false) {
  return {
    isFile: st.isFile(),
    isDirectory: st.isDirectory(),
    isSymlink,
    size: st.size,
    mtime: st.mtimeMs,
    birthtime: st.birthtimeMs > 0 ? st.birthtimeMs : null,
  };
}

/** Renames without replacing: a hard link fails on an existing target. */
function renameNoReplace(from: string, to: string): void {
  const src = fs.lstatSync(from);
  if (src.isDirectory()) {
    if (fs.existsSync(to)) throw new Error(`目标已存在：${to}`);
    fs.renameSync(from, to);
    return;
  }
  if (from === to) return;
  // A case-only rename on a case-sensitive volume: the other spelling may be a
  // different file, which linking refuses; the same inode is fine.
  try {
    fs.linkSync(from, to);
  } catch (e) {
    const err = e as NodeJS.ErrnoException;
    if (err.code === 'EEXIST') {
      const a = fs.lstatSync(to);
      if (a.ino === src.ino && a.dev === src.dev) {
        fs.renameSync(from, to);
        return;
      }
    }
    throw e;
  }
  fs.unlinkSync(from);
}

function copyNoReplace(from: string, to: string): void {
  const dir = nodePath.dirname(to);
  const tmp = nodePath.join(dir, `.${nodePath.basename(to)}.${process.pid}.${Date.now()}.part`);
  fs.copyFileSync(from, tmp, fs.constants.COPYFILE_EXCL);
  try {
    fs.linkSync(tmp, to);
  } finally {
    fs.unlinkSync(tmp);
  }
}

interface OpenFile {
  fd: number;
  pos: number;
}

export interface NodeBridgeOptions {
  /** What `appDataDir()` answers. */
  appDataDir: string;
}

export interface NodeBridge extends NativeBridge {
  emit(event: string, payload: unknown): void;
  /** Every command the page sent, in order (for assertions). */
  calls: { cmd: string; args: unknown }[];
}

export function createNodeBridge(options: NodeBridgeOptions): NodeBridge {
  const files = new Map<number, OpenFile>();
  const lineReaders = new Map<number, string[]>();
  let nextRid = 1;
  const listeners = new Map<number, { event: string; handler: (p: unknown) => void }>();
  let nextListener = 1;
  const calls: { cmd: string; args: unknown }[] = [];

  const fsCommands: Record<string, (a: Args) => unknown> = {
    read_text_file: (a) => fs.readFileSync(a.path, 'utf8'),
    read_text_file_lines: (a) => {
      const rid = nextRid++;
      const lines = fs.readFileSync(a.path, 'utf8').split('\n');
      if (lines.length && lines[lines.length - 1] === '') lines.pop();
      lineReaders.set(rid, lines.map((l) => l.replace(/\r$/, '')));
      return rid;
    },
    read_text_file_lines_next: (a) => {
      const lines = lineReaders.get(a.rid);
      if (!lines) throw new Error('资源不存在');
      return { line: lines.length ? lines.shift()! : null };
    },
    write_text_file: (a) => {
      if (a.append) fs.appendFileSync(a.path, a.data);
      else fs.writeFileSync(a.path, a.data);
      return null;
    },
    read_dir: (a) =>
      fs.readdirSync(a.path, { withFileTypes: true }).map((d) => ({
        name: d.name,
        isFile: d.isFile(),
        isDirectory: d.isDirectory(),
        isSymlink: d.isSymbolicLink(),
      })),
    mkdir: (a) => {
      fs.mkdirSync(a.path, { recursive: !!a.recursive });
      return null;
    },
    exists: (a) => fs.existsSync(a.path),
    stat: (a) => infoOf(fs.statSync(a.path)),
    rename: (a) => {
      renameNoReplace(a.from, a.to);
      return null;
    },
    copy_file: (a) => {
      copyNoReplace(a.from, a.to);
      return null;
    },
    remove: (a) => {
      fs.rmSync(a.path, { recursive: !!a.recursive });
      return null;
    },
    open: (a) => {
      const o = a.options ?? { read: true };
      let flags = 'r';
      if (o.write || o.append) flags = o.createNew ? 'wx' : o.append ? 'a' : o.truncate ? 'w' : o.create ? 'a+' : 'r+';
      const fd = fs.openSync(a.path, flags);
      const rid = nextRid++;
      files.set(rid, { fd, pos: 0 });
      return rid;
    },
    seek: (a) => {
      const f = files.get(a.rid);
      if (!f) throw new Error('资源不存在');
      const size = fs.fstatSync(f.fd).size;
      const base = a.whence === 'end' ? size : a.whence === 'current' ? f.pos : 0;
      f.pos = Math.max(0, base + Number(a.offset));
      return f.pos;
    },
    fstat: (a) => {
      const f = files.get(a.rid);
      if (!f) throw new Error('资源不存在');
      return infoOf(fs.fstatSync(f.fd));
    },
  };

  const pathCommands: Record<string, (a: Args) => unknown> = {
    resolve_directory: () => options.appDataDir,
    join: (a) => nodePath.join(...(a.paths as string[])),
    dirname: (a) => nodePath.dirname(a.path),
    basename: (a) => nodePath.basename(a.path, a.ext ?? undefined),
    extname: (a) => nodePath.extname(a.path).replace(/^\./, ''),
    normalize: (a) => nodePath.normalize(a.path),
    resolve: (a) => nodePath.resolve(...(a.paths as string[])),
    is_absolute: (a) => nodePath.isAbsolute(a.path),
  };

  const services: Record<string, Record<string, (a: Args) => unknown>> = {
    fs: fsCommands,
    path: pathCommands,
    resources: {
      close: (a) => {
        const f = files.get(a.rid);
        if (f) fs.closeSync(f.fd);
        files.delete(a.rid);
        lineReaders.delete(a.rid);
        return null;
      },
    },
    event: {
      emit: (a) => {
        bridge.emit(a.event, a.payload);
        return null;
      },
    },
  };

  const bridge: NodeBridge = {
    calls,
    async invoke(cmd: string, args?: unknown) {
      calls.push({ cmd, args });
      const m = /^plugin:([^|]+)\|(.+)$/.exec(cmd);
      const handler = m ? services[m[1]]?.[m[2]] : undefined;
      if (!handler) throw `command ${cmd} not found`;
      try {
        return handler((args ?? {}) as Args);
      } catch (e) {
        throw errorText(e);
      }
    },
    listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten(id) {
      listeners.delete(id);
    },
    emit(event, payload) {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler(payload);
    },
  };

  // The binary path: file bytes by fetch, as the page does.
  const realFetch = globalThis.fetch;
  (globalThis as any).fetch = async (input: any, init?: RequestInit) => {
    const url = typeof input === 'string' ? input : String(input?.url ?? input);
    if (!url.startsWith('/__sorvio/fs/')) return realFetch(input, init);
    const u = new URL(url, 'app://localhost');
    const route = u.pathname.slice('/__sorvio/fs/'.length);
    const q = u.searchParams;
    const body = init?.body ? new Uint8Array(init.body as ArrayBuffer) : new Uint8Array();
    try {
      if (route === 'read_file') return new Response(fs.readFileSync(q.get('path')!));
      if (route === 'write_file') {
        if (q.get('append') === '1') fs.appendFileSync(q.get('path')!, body);
        else fs.writeFileSync(q.get('path')!, body);
        return new Response('');
      }
      const f = files.get(Number(q.get('rid')));
      if (!f) return new Response('资源不存在', { status: 404 });
      if (route === 'read') {
        const buf = Buffer.alloc(Number(q.get('len')));
        const n = fs.readSync(f.fd, buf, 0, buf.length, f.pos);
        f.pos += n;
        return new Response(buf.subarray(0, n));
      }
      if (route === 'write') {
        const n = fs.writeSync(f.fd, body, 0, body.length, f.pos);
        f.pos += n;
        return new Response(String(n));
      }
      return new Response(`command ${route} not found`, { status: 404 });
    } catch (e) {
      return new Response(errorText(e), { status: 500 });
    }
  };
  return bridge;
}

/**
 * Puts a Node bridge on `window.__SORVIO_BRIDGE__` (creating `window` when
 * absent). Import modules that read IS_DESKTOP only after this.
 */
export function installNodeBridge(options: NodeBridgeOptions): NodeBridge {
  const bridge = createNodeBridge(options);
  const g = globalThis as any;
  if (!g.window) g.window = g;
  g.window.__SORVIO_BRIDGE__ = bridge;
  return bridge;
}
