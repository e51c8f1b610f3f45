// What a hostile script in the page can send, in the real window: each call
// fails alone with a clear message and the window goes on answering.
const T = window.__sorvioTest;
const { invoke, invokeService } = await T.load('shell/bridge');
const fs = await T.load('shell/fs');
const dir = `${HARNESS_ARG}/special`;

const failure = async (p) => {
  try {
    await p;
    return null;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
};

await T.test('arguments of the wrong type are refused by name', async () => {
  const cases = [
    ['dialog', 'message', { message: 5 }, 'invalid args `message` for command `message`: expected a text'],
    ['dialog', 'open', { options: { filters: 5 } }, 'invalid args `filters` for command `open`: expected a list'],
    ['updater', 'download', { rid: 1, channel: 7 }, 'invalid args `channel` for command `download`: expected a text'],
    ['fs', 'read_text_file', { path: ['x'] }, 'invalid args `path` for command `read_text_file`: expected a text'],
  ];
  for (const [service, command, args, want] of cases) {
    T.eq(`${service}|${command}`, await failure(invokeService(service, command, args)), want);
  }
});

await T.test('deeply nested arguments are refused', async () => {
  // The page's own JSON.stringify gives up long before 100,000 levels; a
  // script that replaces it hands the bridge any text it likes.
  const real = JSON.stringify;
  JSON.stringify = function (value, ...rest) {
    if (value && value.cmd === 'plugin:event|emit' && value.args && value.args.deep) {
      const levels = 100000;
      const head = real({ id: value.id, cmd: value.cmd, args: { event: 'x' } }).slice(0, -2);
      return `${head},"payload":${'['.repeat(levels)}${']'.repeat(levels)}}}`;
    }
    return real.call(this, value, ...rest);
  };
  let pending;
  try {
    pending = failure(invokeService('event', 'emit', { event: 'x', deep: true }));
  } finally {
    JSON.stringify = real;
  }
  T.eq('refused', await pending, 'invalid args `args` for command `plugin:event|emit`: nested deeper than 62 levels');
});

await T.test('half a character fails its own call only', async () => {
  // Calls made in one turn travel in one message; the one whose path holds a
  // lone surrogate must not take the others with it.
  const settle = (p) =>
    Promise.race([
      p.then(
        (value) => ({ value }),
        (e) => ({ error: e instanceof Error ? e.message : String(e) }),
      ),
      new Promise((resolve) => setTimeout(() => resolve('no answer'), 20000)),
    ]);
  const calls = [
    fs.exists(`${dir}/plain.txt`),
    fs.exists(`${dir}/half\uD800.txt`),
    fs.mkdir(`${dir}/made`),
    invokeService('app', 'version'),
    fs.writeTextFile(`${dir}/tail\uDC00.txt`, 'x'),
    fs.exists(`${dir}/pair\uD83D\uDE00.txt`),
  ];
  const [plain, half, made, version, tail, pair] = await Promise.all(calls.map(settle));
  const refused = (cmd) => ({
    error: `invalid args \`args\` for command \`${cmd}\`: a text holds half a character (an unpaired UTF-16 surrogate)`,
  });
  T.eq('exists', plain, { value: true });
  T.eq('the lone high half', half, refused('plugin:fs|exists'));
  T.eq('mkdir', made, { value: undefined });
  T.check('version', typeof version.value === 'string' && version.value.length > 0, JSON.stringify(version));
  T.eq('the lone low half', tail, refused('plugin:fs|write_text_file'));
  T.eq('a whole pair', pair, { value: false });
  T.eq('the folder was made', await fs.exists(`${dir}/made`), true);
  T.eq('nothing was written', (await fs.readDir(dir)).map((e) => e.name).sort(), ['made', 'pipe', 'plain.txt']);
});

await T.test('special files are not read', async () => {
  T.eq('/dev/zero', await failure(fs.readTextFile('/dev/zero')), '读取文件失败：不是普通文件');
  const pipe = `${dir}/pipe`;
  const statuses = await Promise.all(
    Array.from({ length: 12 }, () => fetch(fs.fileUrl(pipe)).then((r) => r.status, (e) => String(e))),
  );
  T.eq('twelve reads of a FIFO', statuses, Array(12).fill(500));
  T.eq('an ordinary read after them', new TextDecoder().decode(await fs.readFile(`${dir}/plain.txt`)), 'ordinary');
});

await T.test("the web view's storage cannot be moved away", async () => {
  const appData = await invokeService('path', 'resolve_directory', { directory: 'AppData' });
  const before = await fs.exists(appData);
  const why = await failure(fs.rename(appData, `${appData}.away`));
  T.check('rename refused', String(why).startsWith('路径不在允许范围内：'), String(why));
  T.eq('nothing moved', [await fs.exists(appData), await fs.exists(`${appData}.away`)], [before, false]);
});

T.eq('the window still answers', await invokeService('path', 'join', { paths: ['a', 'b'] }), 'a/b');
T.eq('and its own commands', typeof (await invoke('engine_info')).engineOk, 'boolean');
await T.done();
