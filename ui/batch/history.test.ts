import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installNodeBridge, type InstalledNodeBridge } from '../../tests/ui-support/nodeBridge';
import { tempDir } from '../../tests/ui-support/files';
import type { FileItem } from './types';
import { fileRow } from '../../tests/ui-support/batch';

let h: typeof import('./history');
let appData = '';
let bridge: InstalledNodeBridge;

// Each test has a data folder of its own (not yet created) and a fresh module,
// which remembers where its history lives.
beforeEach(async () => {
  appData = join(tempDir('history'), 'deep', 'appdata');
  bridge = installNodeBridge({ appDir: appData });
  vi.resetModules();
  h = await import('./history');
});
afterEach(() => bridge.uninstall());

const historyFile = () => join(appData, 'rename-history.json');
const journalFile = () => join(appData, 'rename-history.pending');
/** Puts a history file in place as another run might have left it. */
const leaveHistory = (text: string) => {
  mkdirSync(appData, { recursive: true });
  writeFileSync(historyFile(), text);
};

describe('history file', () => {
  it('creates the data folder and writes two-space JSON without a trailing newline', async () => {
    expect(await h.historyFilePath()).toBe(historyFile());
    expect(existsSync(appData)).toBe(true);
    await h.saveHistory([{ from: '/a/1.jpg', to: '/a/日落.jpg' }]);
    expect(readFileSync(historyFile(), 'utf8')).toBe('[\n  {\n    "from": "/a/1.jpg",\n    "to": "/a/日落.jpg"\n  }\n]');
    expect(await h.loadHistory()).toEqual([{ from: '/a/1.jpg', to: '/a/日落.jpg' }]);
  });

  it.each([
    ['[]', []],
    ['{"from":"a","to":"b"}', []],
    ['not json', []],
    ['[{"from":"a"},{"from":"a","to":"b","extra":1},null,"x",[1],{"from":1,"to":"c"}]', [{ from: 'a', to: 'b', extra: 1 }]],
  ])('loads %s leniently', async (text, expected) => {
    leaveHistory(text);
    expect(await h.loadHistory()).toEqual(expected);
  });

  it('folds the journal of an interrupted apply into the history, skipping torn lines and entries already saved', async () => {
    await h.saveHistory([{ from: '/old', to: '/older' }]);
    await h.appendJournal({ from: '/x/1.jpg', to: '/x/a.jpg' });
    await h.appendJournal({ from: '/x/2.jpg', to: '/x/b.jpg' });
    writeFileSync(journalFile(), readFileSync(journalFile(), 'utf8') + '{"from":"/x/3.jp');
    const report = await h.loadHistoryReport();
    const list = report.entries;
    expect(list).toEqual([
      { from: '/old', to: '/older' },
      { from: '/x/1.jpg', to: '/x/a.jpg' },
      { from: '/x/2.jpg', to: '/x/b.jpg' },
    ]);
    // The window says so when it comes back after its page died mid-apply.
    expect(report.journaled).toBe(2);
    expect(existsSync(journalFile())).toBe(false);
    expect(JSON.parse(readFileSync(historyFile(), 'utf8'))).toEqual(list);

    // A crash between the history save and the journal removal adds nothing twice.
    await h.appendJournal({ from: '/x/2.jpg', to: '/x/b.jpg' });
    expect(await h.loadHistoryReport()).toEqual({ entries: list, notice: undefined, journaled: 0 });
  });

  it('keeps a history file it cannot read aside under another name, tells the user, and never writes over it', async () => {
    const { readdirSync, rmSync } = await import('node:fs');
    mkdirSync(appData, { recursive: true });
    for (const torn of ['[\n  {\n    "from": "/a/1.jpg",\n    "to": "/a/日', '', '{"from":"a","to":"b"}']) {
      for (const n of readdirSync(appData)) if (n.startsWith('rename-history')) rmSync(join(appData, n));
      leaveHistory(torn);
      const { entries, notice } = await h.loadHistoryReport();
      expect(entries).toEqual([]);
      const aside = readdirSync(appData).filter((n) => n.startsWith('rename-history.unreadable-'));
      expect(aside).toHaveLength(1);
      expect(notice).toBe(`改名历史文件读不出来（内容不完整或不是改名记录），已原样另存为「${aside[0]}」（在程序数据文件夹里），没有覆盖它；其中记下的改名暂时不能一键恢复`);
      expect(readFileSync(join(appData, aside[0]), 'utf8')).toBe(torn);
      expect(await h.saveHistory([{ from: '/b/1.jpg', to: '/b/2.jpg' }])).toBeNull();
      expect(readFileSync(join(appData, aside[0]), 'utf8')).toBe(torn);
    }
  });

  it.each([
    ['a record glued onto a torn one', '{"from":"/x/1.jp{"from":"/x/2.jpg","to":"/x/b.jpg"}\n', [{ from: '/x/2.jpg', to: '/x/b.jpg' }]],
    ['a torn record on its own line', '\n{"from":"/x/1.jpg","to":"/x/a.jpg"}\n\n{"from":"/x/2.j\n{"from":"/x/3.jpg","to":"/x/c.jpg"}\n', [{ from: '/x/1.jpg', to: '/x/a.jpg' }, { from: '/x/3.jpg', to: '/x/c.jpg' }]],
    ['identities kept, other keys dropped', '{"from":"a","to":"b","id":{"dev":"1","ino":"2","size":3,"mtime":"4"},"x":1}\n{"from":"c","to":"d","id":{"dev":1}}', [{ from: 'a', to: 'b', id: { dev: '1', ino: '2', size: 3, mtime: '4' } }, { from: 'c', to: 'd' }]],
  ])('reads the journal: %s', (_what, text, expected) => {
    expect(h.parseJournal(text)).toEqual(expected);
  });

  it('a missing file loads as empty', async () => {
    await h.saveHistory([{ from: '/a', to: '/b' }]);
    const { rmSync } = await import('node:fs');
    rmSync(historyFile());
    expect(await h.loadHistory()).toEqual([]);
  });
});

describe('XMP sidecars', () => {
  it('builds the fourteen lines exactly', () => {
    const xmp = h.buildXmp({ title: 'A&B <"x">', keywords: ['k1', '', 'k&2'] });
    const lines = xmp.split('\n');
    expect(lines).toHaveLength(15);
    expect(lines[14]).toBe('');
    expect(lines[0]).toBe('<?xpacket begin="\uFEFF" id="W5M0MpCehiHzreSzNTczkc9d"?>');
    expect(lines[2]).toBe(' <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">');
    expect(lines[3]).toBe('  <rdf:Description rdf:about=""');
    expect(lines[4]).toBe('    xmlns:dc="http://purl.org/dc/elements/1.1/"');
    expect(lines[5]).toBe('    xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/">');
    const t = 'A&amp;B &lt;&quot;x&quot;&gt;';
    expect(lines[6]).toBe(`   <dc:title><rdf:Alt><rdf:li xml:lang="x-default">${t}</rdf:li></rdf:Alt></dc:title>`);
    expect(lines[7]).toBe(`   <dc:description><rdf:Alt><rdf:li xml:lang="x-default">${t}</rdf:li></rdf:Alt></dc:description>`);
    expect(lines[8]).toBe('   <dc:subject><rdf:Bag><rdf:li>k1</rdf:li><rdf:li>k&amp;2</rdf:li></rdf:Bag></dc:subject>');
    expect(lines[9]).toBe(`   <photoshop:Headline>${t}</photoshop:Headline>`);
    expect(lines.slice(10, 14)).toEqual(['  </rdf:Description>', ' </rdf:RDF>', '</x:xmpmeta>', '<?xpacket end="w"?>']);
    expect(h.xmlEscape("it's")).toBe("it's");
    expect(h.xmlEscape(undefined)).toBe('');
  });

  it('exiftool reads back the title, description and keyword', async () => {
    const dir = tempDir('xmp');
    const photo = join(dir, '20260502_婚礼.jpg');
    writeFileSync(photo, 'x');
    const cases = [
      { info: { title: '婚礼 & 晚宴 "合影"', description: '草坪上的婚礼 · 杭州 · 拍摄于 2026-05-02' }, desc: '草坪上的婚礼 · 杭州 · 拍摄于 2026-05-02', kw: '婚礼 & 晚宴 "合影"' },
      { info: { title: '日落<海边>' }, desc: '日落<海边>', kw: '日落<海边>' },
    ];
    for (const c of cases) {
      const path = await h.writeXmpSidecar(photo, c.info);
      expect(path).toBe(`${photo}.xmp`);
      const [tags] = JSON.parse(execFileSync('exiftool', ['-j', '-XMP-dc:Title', '-XMP-dc:Description', '-XMP-dc:Subject', '-XMP-photoshop:Headline', path], { encoding: 'utf8' }));
      expect(tags.Title).toBe(c.info.title);
      expect(tags.Description).toBe(c.desc);
      expect(String(tags.Subject)).toBe(c.kw);
      expect(tags.Headline).toBe(c.info.title);
    }
  });
});

describe('sidecars of other programs', () => {
  it('leaves a sidecar it did not write untouched, replaces its own, and leaves no temporary file', async () => {
    const own = h.buildXmp({ title: '旧标题', keywords: ['a', 'b'] });
    const cases: { before: string | null; replaced: boolean }[] = [
      { before: null, replaced: true },
      { before: own, replaced: true },
      { before: h.buildXmp({ title: '', keywords: [] }), replaced: true },
      { before: 'old', replaced: false },
      // A photo editor's packet with its own edits.
      { before: own.replace('<photoshop:Headline>', '<crs:Exposure2012>+0.50</crs:Exposure2012>\n   <photoshop:Headline>'), replaced: false },
      { before: own.replace('\n<?xpacket end="w"?>\n', '\n<?xpacket end="w"?>'), replaced: false },
    ];
    for (const [i, c] of cases.entries()) {
      const dir = tempDir('sidecar');
      const photo = join(dir, `${i}.jpg`);
      writeFileSync(photo, 'x');
      if (c.before !== null) writeFileSync(`${photo}.xmp`, c.before);
      const run = h.writeXmpSidecar(photo, { title: '新标题' });
      if (c.replaced) await expect(run).resolves.toBe(`${photo}.xmp`);
      else await expect(run).rejects.toThrow(h.MSG_FOREIGN_SIDECAR);
      expect(readFileSync(`${photo}.xmp`, 'utf8')).toBe(c.replaced ? h.buildXmp({ title: '新标题' }) : c.before);
      expect(readdirSync(dir).sort()).toEqual([`${i}.jpg`, `${i}.jpg.xmp`]);
    }
  });
});

describe('rename log', () => {
  const row = (over: Partial<FileItem>): FileItem => fileRow('/p/' + (over.name ?? 'a.jpg'), over);

  it('writes the header and two or three lines per entry', async () => {
    const dir = tempDir('log');
    const now = new Date(2024, 8, 12, 14, 3, 5);
    const path = await h.writeRenameLog(dir, [
      { orig: 'IMG_1.jpg', named: '西湖日落', gps: '杭州', summary: '湖面夕阳' },
      { orig: 'b.pdf', named: '报告' },
    ], now);
    expect(path).toBe(join(dir, '命名记录_20240912_140305.txt'));
    expect(readFileSync(path, 'utf8')).toBe(
      ['命名记录 · 共 2 个文件', '生成时间：2024/9/12 14:03:05', '—— 由 灵序坊 Sorvio 生成', '', '1. IMG_1.jpg', '   → 西湖日落（杭州）', '   湖面夕阳', '2. b.pdf', '   → 报告'].join('\n'),
    );
    expect(now.toLocaleString('zh-CN')).toBe('2024/9/12 14:03:05');
  });

  it('writes the year of its file name with four digits', () => {
    const at = (year: number) => {
      const d = new Date(2024, 0, 2, 3, 4, 5);
      d.setFullYear(year);
      return h.logStamp(d);
    };
    expect([at(999), at(45), at(2024)]).toEqual(['09990102_030405', '00450102_030405', '20240102_030405']);
  });

  it('saveRenameLog reports every case in the tools line', async () => {
    const dir = tempDir('savelog');
    const out: { tools: string[]; status: string[] } = { tools: [], status: [] };
    const base = { loadedRoots: [] as string[], folder: '', isPreviewMode: false, setToolsMessage: (t: string) => out.tools.push(t), setStatusText: (t: string) => out.status.push(t) };
    await h.saveRenameLog({ ...base, items: [] });
    await h.saveRenameLog({ ...base, items: [row({})] });
    await h.saveRenameLog({ ...base, items: [row({ suggested: '甲' })] });
    await h.saveRenameLog({ ...base, folder: dir, isPreviewMode: true, items: [row({ suggested: '甲' })] });
    await h.saveRenameLog({ ...base, loadedRoots: [dir], folder: '/nowhere', items: [row({ suggested: '甲' })] });
    await h.saveRenameLog({ ...base, folder: join(dir, 'missing'), items: [row({ suggested: '甲' })] });
    expect(out.tools.slice(0, 4)).toEqual([
      '还没选文件夹。先关掉这里选一个文件夹再回来',
      '这批还没有生成过名字。先点「智能命名」，生成完再来存记录',
      '还没选文件夹',
      '预览模式：正式版会在文件夹里写出一个 txt 记录',
    ]);
    expect(out.tools[4]).toMatch(/^已存好「命名记录_\d{8}_\d{6}\.txt」，就放在这个文件夹里。里面是「原名 → 新名」的对照，方便以后翻查。$/);
    expect(out.status).toEqual(['还没有已生成的命名，先点「智能命名」', expect.stringMatching(/^已生成命名记录：命名记录_\d{8}_\d{6}\.txt$/)]);
    expect(out.tools[5]).toMatch(/^没写成功：.+（文件夹可能没有写入权限）$/);
  });
});
