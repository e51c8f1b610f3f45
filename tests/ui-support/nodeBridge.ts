// A bridge for Vitest (node): the fs, path, event and resources commands of the
// shell over Node's fs, with the same never-replace rules, so interface logic
// can be tested on real temporary folders.
//
// Limits (it is a stand-in, not the shell):
// - No capability check: every command and every path is allowed, the
//   line-by-line reader included; refusals are the shell's to test.
// - Renames never replace a file: a hard link then an unlink (Node has no
//   RENAME_NOREPLACE); folders are checked then renamed, which another program
//   could race. Case-only renames step through a temporary name as the shell's do.
// - Error texts are worded like the shell's ("重命名失败：" + the system's
//   text + " [CODE]") but the system's text is Node's (e.g. "EEXIST: file
//   already exists, …"). A copy checks its source only before and after, not
//   while it is read.
// - The binary path is served by a patched global fetch for "/__sorvio/fs/…"
//   URLs (read_file with one Range, read, write_file, write).
// - Dialogs, updater, credentials, clipboard and opener are not provided.
// - `IS_DESKTOP` is computed when ui/shell/bridge.ts loads: install the bridge
//   before importing modules that read it (or import them dynamically).
import * as fs from 'node:fs';
import * as nodePath from 'node:path';
import * as os from 'node:os';
import { randomBytes } from 'node:crypto';

type Handler = (payload: unknown) => void;
type Args = Record<string, unknown>;

interface OpenFile {
  fd: number;
  pos: number;
}
interface LineReader {
  lines: string[];
  next: number;
}

function sysText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
function fail(what: string, e: unknown): string {
  const code = (e as NodeJS.ErrnoException)?.code;
  return `${what}：${sysText(e)}${typeof code === 'string' && /^E[A-Z0-9]+$/.test(code) ? ` [${code}]` : ''}`;
}
function errno(code: string, text: string): Error {
  return Object.assign(new Error(`${code}: ${text}`), { code });
}

/** The shell's file identity: {dev, ino, size, mtime} as decimal texts (size a number). */
function fileId(path: string) {
  const st = fs.lstatSync(path, { bigint: true });
  return { dev: String(st.dev), ino: String(st.ino), size: Number(st.size), mtime: String(st.mtimeNs) };
}
type Id = ReturnType<typeof fileId>;
function sameId(a: Id, b: unknown): boolean {
  const x = b as Record<string, unknown>;
  return !!x && String(x.dev) === a.dev && String(x.ino) === a.ino && Number(x.size) === a.size && String(x.mtime) === a.mtime;
}
function tempBeside(target: string, tag: string): string {
  return nodePath.join(nodePath.dirname(target), `.${nodePath.basename(target)}${tag}${randomBytes(5).toString('hex')}`);
}

function renameNoReplace(from: string, to: string): void {
  const sf = fs.lstatSync(from);
  if (from === to) return;
  let st: fs.Stats | undefined;
  try {
    st = fs.lstatSync(to);
  } catch {
    st = undefined;
  }
  if (st && st.ino === sf.ino && st.dev === sf.dev) {
    if (nodePath.dirname(from) !== nodePath.dirname(to) || sf.isDirectory()) throw Object.assign(new Error(`EEXIST: file already exists, rename '${from}' -> '${to}'`), { code: 'EEXIST' });
    const tmp = tempBeside(from, '.sorvio-case-');
    plainRename(from, tmp);
    try {
      plainRename(tmp, to);
    } catch (e) {
      plainRename(tmp, from);
      throw e;
    }
    return;
  }
  plainRename(from, to);
}

function plainRename(from: string, to: string): void {
  if (fs.lstatSync(from).isDirectory()) {
    if (fs.existsSync(to) || isLink(to)) throw Object.assign(new Error(`EEXIST: file already exists, rename '${from}' -> '${to}'`), { code: 'EEXIST' });
    fs.renameSync(from, to);
    return;
  }
  fs.linkSync(from, to);
  try {
    fs.unlinkSync(from);
  } catch (e) {
    fs.unlinkSync(to);
    throw e;
  }
}

function isLink(p: string): boolean {
  try {
    return fs.lstatSync(p).isSymbolicLink();
  } catch {
    return false;
  }
}

function writeAtomically(path: string, data: Uint8Array | string, append: boolean): void {
  if (append) {
    fs.appendFileSync(path, data);
    return;
  }
  let target = path;
  if (isLink(path)) {
    try {
      target = fs.realpathSync(path);
    } catch {
      target = path;
    }
  }
  const tmp = tempBeside(target, '.sorvio-write-');
  const fd = fs.openSync(tmp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL, 0o600);
  try {
    fs.writeSync(fd, typeof data === 'string' ? Buffer.from(data, 'utf8') : data);
    try {
      fs.fchmodSync(fd, fs.statSync(target).mode & 0o7777);
    } catch {
      fs.fchmodSync(fd, 0o644);
    }
    fs.fsyncSync(fd);
  } catch (e) {
    fs.closeSync(fd);
    fs.rmSync(tmp, { force: true });
    throw e;
  }
  fs.closeSync(fd);
  try {
    fs.renameSync(tmp, target);
  } catch (e) {
    fs.rmSync(tmp, { force: true });
    throw e;
  }
}

function copyNoReplace(from: string, to: string): { source: Id; copy: Id } {
  if (fs.existsSync(to) || isLink(to)) throw Object.assign(new Error(`EEXIST: file already exists, copyfile '${from}' -> '${to}'`), { code: 'EEXIST' });
  const source = fileId(from);
  const tmp = tempBeside(to, '.sorvio-copy-');
  try {
    fs.copyFileSync(from, tmp, fs.constants.COPYFILE_EXCL);
    const st = fs.statSync(from, { bigint: true });
    fs.utimesSync(tmp, Number(st.atimeMs) / 1000, Number(st.mtimeMs) / 1000);
    if (!sameId(source, fileId(from))) throw errno('ECHANGED', 'file changed meanwhile');
    renameNoReplace(tmp, to);
  } catch (e) {
    fs.rmSync(tmp, { force: true });
    throw e;
  }
  return { source, copy: fileId(to) };
}

function info(st: fs.Stats) {
  return {
    isFile: st.isFile(),
    isDirectory: st.isDirectory(),
    isSymlink: st.isSymbolicLink(),
    size: st.size,
    mtime: st.mtimeMs ? Math.floor(st.mtimeMs) : null,
    birthtime: st.birthtimeMs ? Math.floor(st.birthtimeMs) : null,
  };
}

function normalizePosix(p: string): string {
  if (p === '') return '.';
  const n = nodePath.posix.normalize(p);
  return n.length > 1 && n.endsWith('/') ? n.slice(0, -1) : n;
}

export interface NodeBridgeOptions {
  /** Folder that stands for the application's own folders (AppData and the rest). */
  appDir?: string;
}

export interface InstalledNodeBridge {
  /** Open files and line readers not yet closed. */
  openResources(): number;
  uninstall(): void;
}

export function installNodeBridge(options: NodeBridgeOptions = {}): InstalledNodeBridge {
  const ownAppDir = !options.appDir;
  const appDir = options.appDir ?? fs.mkdtempSync(nodePath.join(os.tmpdir(), 'sorvio-app-'));
  const resources = new Map<number, OpenFile | LineReader>();
  let nextRid = 1;
  const listeners = new Map<number, { event: string; handler: Handler }>();
  let nextListener = 1;

  const emit = (event: string, payload: unknown) => {
    for (const l of [...listeners.values()]) if (l.event === event) l.handler(payload);
  };
  const file = (rid: unknown): OpenFile => {
    const r = resources.get(Number(rid));
    if (!r || !('fd' in r)) throw 'invalid args `rid`: no such open file';
    return r;
  };
  const str = (a: Args, k: string): string => {
    const v = a[k];
    if (typeof v !== 'string' || v === '') throw `invalid args \`${k}\`: expected a path`;
    return v;
  };
  const dirs: Record<string, string> = {
    AppData: appDir,
    AppConfig: nodePath.join(appDir, 'config'),
    AppCache: nodePath.join(appDir, 'cache'),
    AppLocalData: appDir,
    AppLog: nodePath.join(appDir, 'logs'),
    Home: os.homedir(),
    Temp: os.tmpdir(),
  };

  const commands: Record<string, (a: Args) => unknown> = {
    'plugin:fs|read_text_file': (a) => {
      try {
        return fs.readFileSync(str(a, 'path'), 'utf8');
      } catch (e) {
        throw fail('读取文件失败', e);
      }
    },
    'plugin:fs|write_text_file': (a) => {
      try {
        writeAtomically(str(a, 'path'), String(a.data ?? ''), !!a.append);
        return null;
      } catch (e) {
        throw fail('写入文件失败', e);
      }
    },
    'plugin:fs|read_text_file_lines': (a) => {
      try {
        const text = fs.readFileSync(str(a, 'path'), 'utf8');
        const lines = text.split('\n').map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l));
        if (lines.length && lines[lines.length - 1] === '') lines.pop();
        const rid = nextRid++;
        resources.set(rid, { lines, next: 0 });
        return rid;
      } catch (e) {
        throw fail('读取文件失败', e);
      }
    },
    'plugin:fs|read_text_file_lines_next': (a) => {
      const r = resources.get(Number(a.rid));
      if (!r || !('lines' in r)) throw 'invalid args `rid`: no such open file';
      return { line: r.next < r.lines.length ? r.lines[r.next++] : null };
    },
    'plugin:fs|read_dir': (a) => {
      try {
        return fs.readdirSync(str(a, 'path'), { withFileTypes: true }).map((d) => ({
          name: d.name,
          isFile: d.isFile(),
          isDirectory: d.isDirectory(),
          isSymlink: d.isSymbolicLink(),
        }));
      } catch (e) {
        throw fail('读取文件夹失败', e);
      }
    },
    'plugin:fs|mkdir': (a) => {
      try {
        fs.mkdirSync(str(a, 'path'), { recursive: !!a.recursive });
        return null;
      } catch (e) {
        throw fail('创建文件夹失败', e);
      }
    },
    'plugin:fs|exists': (a) => {
      try {
        fs.lstatSync(str(a, 'path'));
        return true;
      } catch {
        return false;
      }
    },
    'plugin:fs|stat': (a) => {
      try {
        const p = fs.realpathSync(str(a, 'path'));
        return { ...info(fs.statSync(p)), id: fileId(p) };
      } catch (e) {
        throw fail('读取文件信息失败', e);
      }
    },
    'plugin:fs|fstat': (a) => info(fs.fstatSync(file(a.rid).fd)),
    'plugin:fs|rename': (a) => {
      const from = str(a, 'from');
      const to = str(a, 'to');
      let id: Id;
      try {
        id = fileId(from);
        if (a.expect != null && !sameId(id, a.expect)) throw errno('ECHANGED', 'file changed meanwhile');
      } catch (e) {
        throw fail('重命名失败', e);
      }
      if (a.journal != null) {
        try {
          fs.appendFileSync(str(a, 'journal'), `\n${JSON.stringify({ from, to, id })}\n`);
        } catch (e) {
          throw fail('写入改名记录失败', e);
        }
      }
      try {
        renameNoReplace(from, to);
        return id;
      } catch (e) {
        throw fail('重命名失败', e);
      }
    },
    'plugin:fs|copy_file': (a) => {
      try {
        return copyNoReplace(str(a, 'from'), str(a, 'to'));
      } catch (e) {
        throw fail('复制文件失败', e);
      }
    },
    'plugin:fs|remove': (a) => {
      try {
        const p = str(a, 'path');
        if (a.empty_folder) {
          fs.rmdirSync(p);
          return null;
        }
        if (a.expect != null) {
          if (fs.lstatSync(p).isDirectory()) throw errno('EISDIR', 'is a directory');
          if (!sameId(fileId(p), a.expect)) throw errno('ECHANGED', 'file changed meanwhile');
          fs.unlinkSync(p);
          return null;
        }
        if (fs.lstatSync(p).isDirectory()) {
          if (a.recursive) fs.rmSync(p, { recursive: true });
          else fs.rmdirSync(p);
        } else fs.unlinkSync(p);
        return null;
      } catch (e) {
        throw fail('删除失败', e);
      }
    },
    'plugin:fs|open': (a) => {
      const o = (a.options ?? {}) as Record<string, boolean>;
      const writing = !!(o.write || o.append);
      const read = o.read || !writing;
      let flags = read && writing ? fs.constants.O_RDWR : writing ? fs.constants.O_WRONLY : fs.constants.O_RDONLY;
      if (o.append) flags |= fs.constants.O_APPEND;
      if (o.truncate && writing) flags |= fs.constants.O_TRUNC;
      if (o.createNew && writing) flags |= fs.constants.O_CREAT | fs.constants.O_EXCL;
      else if (o.create && writing) flags |= fs.constants.O_CREAT;
      try {
        const fd = fs.openSync(str(a, 'path'), flags, 0o666);
        const rid = nextRid++;
        resources.set(rid, { fd, pos: 0 });
        return rid;
      } catch (e) {
        throw fail('打开文件失败', e);
      }
    },
    'plugin:fs|seek': (a) => {
      const f = file(a.rid);
      const offset = Number(a.offset);
      const whence = a.whence ?? 'start';
      const base = whence === 'current' || whence === 1 ? f.pos : whence === 'end' || whence === 2 ? fs.fstatSync(f.fd).size : 0;
      if (base + offset < 0) throw '定位文件失败：Invalid argument';
      f.pos = base + offset;
      return f.pos;
    },
    'plugin:resources|close': (a) => {
      const r = resources.get(Number(a.rid));
      if (!r) throw 'invalid args `rid` for command `close`: no such resource';
      if ('fd' in r) fs.closeSync(r.fd);
      resources.delete(Number(a.rid));
      return null;
    },
    'plugin:path|resolve_directory': (a) => {
      const base = dirs[String(a.directory)];
      if (!base) throw `找不到系统文件夹：${String(a.directory)}`;
      return typeof a.path === 'string' && a.path ? normalizePosix(nodePath.posix.join(base, a.path)) : base;
    },
    'plugin:path|join': (a) => normalizePosix(nodePath.posix.join(...((a.paths as string[]) ?? []))),
    'plugin:path|resolve': (a) => normalizePosix(nodePath.posix.resolve(...((a.paths as string[]) ?? []))),
    'plugin:path|normalize': (a) => normalizePosix(String(a.path ?? '')),
    'plugin:path|dirname': (a) => nodePath.posix.dirname(String(a.path ?? '')),
    'plugin:path|basename': (a) => nodePath.posix.basename(String(a.path ?? ''), typeof a.ext === 'string' ? a.ext : undefined),
    'plugin:path|extname': (a) => nodePath.posix.extname(String(a.path ?? '')),
    'plugin:path|is_absolute': (a) => nodePath.posix.isAbsolute(String(a.path ?? '')),
    'plugin:event|emit': (a) => {
      emit(String(a.event), a.payload ?? null);
      return null;
    },
    'plugin:event|listen': () => nextListener++,
    'plugin:event|unlisten': () => null,
  };

  const bridge = {
    invoke(cmd: string, args?: unknown): Promise<unknown> {
      const handler = commands[cmd];
      if (!handler) return Promise.reject(`command ${cmd} not found`);
      try {
        // Answers arrive asynchronously, as from the shell.
        const value = handler((args ?? {}) as Args);
        return new Promise((resolve) => setTimeout(() => resolve(value), 0));
      } catch (e) {
        return new Promise((_, reject) => setTimeout(() => reject(typeof e === 'string' ? e : sysText(e)), 0));
      }
    },
    listen(event: string, handler: Handler): number {
      const id = nextListener++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten(id: number): void {
      listeners.delete(id);
    },
  };

  const binary = async (url: URL, init?: RequestInit): Promise<Response> => {
    const route = url.pathname.slice('/__sorvio/fs/'.length);
    const q = url.searchParams;
    const body = async () => new Uint8Array(await new Response(init?.body ?? null).arrayBuffer());
    const text = (status: number, t: string) => new Response(t, { status, headers: { 'Content-Type': 'text/plain;charset=utf-8' } });
    try {
      if (route === 'read_file') {
        const path = q.get('path') ?? '';
        const data = fs.readFileSync(path);
        const range = new Headers(init?.headers).get('range');
        const m = range ? /^bytes=(\d*)-(\d*)$/.exec(range) : null;
        if (m && (m[1] || m[2])) {
          const size = data.length;
          const start = m[1] ? Number(m[1]) : Math.max(0, size - Number(m[2]));
          const end = m[1] ? (m[2] ? Math.min(Number(m[2]), size - 1) : size - 1) : size - 1;
          if (start >= size || end < start) return new Response('请求的范围超出文件', { status: 416, headers: { 'Content-Range': `bytes */${size}` } });
          return new Response(data.subarray(start, end + 1), {
            status: 206,
            headers: { 'Accept-Ranges': 'bytes', 'Content-Range': `bytes ${start}-${end}/${size}` },
          });
        }
        return new Response(data, { status: 200, headers: { 'Accept-Ranges': 'bytes' } });
      }
      if (route === 'write_file') {
        const data = await body();
        writeAtomically(q.get('path') ?? '', data, q.get('append') === '1');
        return text(200, String(data.length));
      }
      if (route === 'read') {
        const f = file(q.get('rid'));
        const buf = Buffer.alloc(Number(q.get('len') ?? 65536));
        const n = fs.readSync(f.fd, buf, 0, buf.length, f.pos);
        f.pos += n;
        return new Response(buf.subarray(0, n), { status: 200 });
      }
      if (route === 'write') {
        const f = file(q.get('rid'));
        const data = await body();
        const n = fs.writeSync(f.fd, data, 0, data.length, f.pos);
        f.pos += n;
        return text(200, String(n));
      }
      return text(404, `command plugin:fs|${route} not found`);
    } catch (e) {
      const what = route.startsWith('write') ? '写入文件失败' : '读取文件失败';
      return text((e as NodeJS.ErrnoException).code === 'ENOENT' ? 404 : 500, typeof e === 'string' ? e : fail(what, e));
    }
  };

  const g = globalThis as unknown as { window?: unknown; fetch: typeof fetch };
  const hadWindow = 'window' in g;
  if (!hadWindow) g.window = globalThis;
  const realFetch = g.fetch;
  g.fetch = ((input: RequestInfo | URL, init?: RequestInit) => {
    const raw = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    if (raw.startsWith('/__sorvio/fs/')) return binary(new URL(raw, 'app://localhost'), init);
    return realFetch(input, init);
  }) as typeof fetch;
  Object.defineProperty(globalThis, '__SORVIO_BRIDGE__', { value: bridge, configurable: true, writable: false });

  return {
    openResources: () => resources.size,
    uninstall() {
      for (const r of resources.values()) if ('fd' in r) fs.closeSync(r.fd);
      resources.clear();
      delete (globalThis as Record<string, unknown>).__SORVIO_BRIDGE__;
      g.fetch = realFetch;
      if (!hadWindow) delete g.window;
      if (ownAppDir) fs.rmSync(appDir, { recursive: true, force: true });
    },
  };
}
