import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { makeHome, parloxBinary, PHOENIX, LIVE_ONLY } from './fixture.mjs';

const bin = parloxBinary();
const homes = [];
after(() => homes.forEach((h) => rmSync(h, { recursive: true, force: true })));

async function connect(opts) {
  const home = makeHome(opts);
  homes.push(home);
  const transport = new StdioClientTransport({ command: bin, args: ['mcp'], env: { PARLOX_HOME: home }, stderr: 'pipe' });
  const client = new Client({ name: 'parlox-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, home };
}

before(() => assert.ok(existsSync(bin), `build the program first: ${bin}`));

test('handshake and read-only tool list', async () => {
  const { client } = await connect();
  assert.equal(client.getServerVersion().name, 'parlox');
  assert.equal(client.getServerVersion().title, 'Parlox meetings');
  assert.match(client.getInstructions(), /^Parlox keeps the user's meetings/);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name),
    ['list_meetings', 'search_meetings', 'get_meeting', 'read_transcript', 'list_action_items', 'list_projects']);
  const get = tools.find((t) => t.name === 'get_meeting');
  assert.deepEqual(get.annotations, { idempotentHint: false, readOnlyHint: true });
  assert.deepEqual(get.inputSchema.required, ['id']);
  assert.equal(get.inputSchema.properties.id.description, 'the meeting id (from list_meetings or search_meetings)');
  await client.close();
});

test('every read tool on the fixture library', async () => {
  const { client } = await connect();
  await client.listTools(); // the client then checks structuredContent against each output schema

  const list = await client.callTool({ name: 'list_meetings', arguments: { limit: 0 } });
  assert.equal(list.structuredContent.total, 2);
  assert.deepEqual(list.structuredContent.meetings.map((m) => m.id), [PHOENIX, LIVE_ONLY]);
  assert.equal(JSON.parse(list.content[0].text).total, 2);
  const phoenix = list.structuredContent.meetings[0];
  assert.equal(phoenix.project, 'Phoenix');
  assert.deepEqual(phoenix.tags, ['hàng tuần']);
  assert.equal(phoenix.has_summary, true);

  const found = await client.callTool({ name: 'search_meetings', arguments: { query: 'BÁO CÁO' } });
  assert.deepEqual(found.structuredContent.meetings.map((m) => m.id), [PHOENIX]);

  const detail = (await client.callTool({ name: 'get_meeting', arguments: { id: PHOENIX } })).structuredContent;
  assert.equal(detail.summary, 'Nhóm thống nhất lịch phát hành.');
  assert.deepEqual(detail.decisions, [{ text: 'Phát hành bản 2.0 vào tháng Tư' }]);
  assert.deepEqual(detail.speakers.map((s) => [s.key, s.name, s.named]),
    [['1', 'Trần Thị Bình', true], ['2', 'Speaker 2', false]]);

  const best = (await client.callTool({ name: 'read_transcript', arguments: { id: PHOENIX } })).structuredContent;
  assert.equal(best.source, 'refined');
  assert.deepEqual(best.lines.map((l) => l.at), ['0:00:05', '0:01:02', '1:02:03']);
  const live = (await client.callTool({ name: 'read_transcript', arguments: { id: PHOENIX, source: 'live' } })).structuredContent;
  assert.equal(live.lines[1].translated, 'Hello Binh');
  assert.equal(live.lines[1].speaker, 'Nguyễn Văn An', 'the microphone line reads as the user');
  const onlyLive = (await client.callTool({ name: 'read_transcript', arguments: { id: LIVE_ONLY } })).structuredContent;
  assert.equal(onlyLive.source, 'live');

  const items = (await client.callTool({ name: 'list_action_items', arguments: {} })).structuredContent.items;
  assert.deepEqual(items.map((i) => i.text), ['Gửi báo cáo tài chính']);
  const all = (await client.callTool({ name: 'list_action_items', arguments: { open_only: false } })).structuredContent.items;
  assert.equal(all.length, 2);
  const projects = (await client.callTool({ name: 'list_projects', arguments: {} })).structuredContent.projects;
  assert.deepEqual(projects.map((p) => [p.name, p.meetings]), [['Phoenix', 1]]);
  await client.close();
});

test('failures reach the client as tool errors and the session goes on', async () => {
  const { client, home } = await connect();
  const missing = await client.callTool({ name: 'get_meeting', arguments: { id: '../../etc' } });
  assert.equal(missing.isError, true);
  assert.equal(missing.content[0].text, 'no meeting with id "../../etc"');
  const noArg = await client.callTool({ name: 'get_meeting', arguments: {} });
  assert.equal(noArg.isError, true);
  assert.match(noArg.content[0].text, /^validating "arguments": /);
  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }));
  const bad = await client.callTool({ name: 'read_transcript', arguments: { id: PHOENIX, source: 'Refined' } });
  assert.equal(bad.content[0].text, 'source must be "best", "live" or "refined"');
  assert.equal((await client.callTool({ name: 'list_projects', arguments: {} })).isError, undefined);
  // A meeting.md that is a FIFO fails at once, and the error names no path of this machine.
  mkdirSync(join(home, 'meetings', 'fifo-meeting'));
  assert.equal(spawnSync('mkfifo', [join(home, 'meetings', 'fifo-meeting', 'meeting.md')]).status, 0);
  const fifo = await client.callTool({ name: 'get_meeting', arguments: { id: 'fifo-meeting' } });
  assert.equal(fifo.isError, true);
  assert.equal(fifo.content[0].text, 'open meeting.md: not a regular file');
  const list = await client.callTool({ name: 'list_meetings', arguments: { limit: 0 } });
  assert.equal(list.structuredContent.total, 2, 'the list skips the unreadable meeting');
  await client.close();
});

test('write tools exist only when allowed and change the files', async () => {
  const { client, home } = await connect({ allowWrites: true });
  const { tools } = await client.listTools();
  assert.equal(tools.length, 11);
  assert.deepEqual(tools.find((t) => t.name === 'rename_meeting').annotations,
    { destructiveHint: false, idempotentHint: true, readOnlyHint: false });
  const ok = await client.callTool({ name: 'add_note', arguments: { id: PHOENIX, note: 'Ghi chú từ trợ lý' } });
  assert.deepEqual(ok.structuredContent, { ok: true });
  await client.callTool({ name: 'set_meeting_tags', arguments: { id: PHOENIX, tags: ['project:Khác', 'mới'] } });
  await client.callTool({ name: 'set_meeting_guests', arguments: { id: PHOENIX, text: 'Lê Văn Cường <cuong.le@example.vn>' } });
  const doc = readFileSync(join(home, 'meetings', PHOENIX, 'meeting.md'), 'utf8');
  assert.match(doc, /Ghi chú từ trợ lý/);
  assert.match(doc, /project:Phoenix/);
  assert.doesNotMatch(doc, /Khác/);
  assert.match(doc, /cuong\.le@example\.vn/);
  const detail = (await client.callTool({ name: 'get_meeting', arguments: { id: PHOENIX } })).structuredContent;
  assert.deepEqual(detail.tags, ['mới']);
  assert.deepEqual(detail.guests, [{ name: 'Lê Văn Cường', email: 'cuong.le@example.vn' }]);
  await client.close();
});

// A meeting document with every key, as the program writes it.
const FULL = 'aa00bb11cc22dd33';
const FULL_DOC = `---
schema_version: 1
id: ${FULL}
title: 'Kế hoạch: Q3'
started_at: 2024-05-01T09:30:00.123456789+07:00
ended_at: 2024-05-01T10:00:00Z
participants:
    - Ann
    - Bình
langs:
    - en
    - vi
engine: soniox
audio_source: both
lang: en
translate_to: vi
two_way: true
tags:
    - project:Alpha
    - "123"
decisions:
    - text: Ship v2
      scope: team
action_items:
    - text: Send notes
      owner: Ann
      due: "2024-05-03"
      status: done
    - text: Book room
terms:
    "2": two
    "10": ten
    API: interface
summary: |-
    Line one.
    Line two.
notes:
    - first note
    - |-
        multi
        line note
refined: true
refined_with: whisper
imported: true
speakers:
    "1": Ann
    "2": Chi
    "10": Bob
guests:
    - name: Ann
      email: ann@example.com
me: "1"
---

<!-- parlox meeting document; frontmatter is the query surface -->

# Kế hoạch: Q3

Line one.
Line two.
`;

test('write tools keep every key and value of a meeting document edited by hand', async () => {
  const { client, home } = await connect({ allowWrites: true });
  const dir = join(home, 'meetings', FULL);
  mkdirSync(dir, { mode: 0o700 });
  const path = join(dir, 'meeting.md');
  // An editor that adds a byte-order mark after the opening line.
  writeFileSync(path, FULL_DOC.replace('---\n', '---\n\uFEFF'), { mode: 0o600 });
  const steps = [
    ['add_note', { note: 'ghi chú mới' },
      (t) => t.replace('        line note\n', '        line note\n    - ghi chú mới\n')],
    ['rename_meeting', { title: 'Kế hoạch Q4' },
      (t) => t.replace("title: 'Kế hoạch: Q3'\n", 'title: Kế hoạch Q4\n').replace('# Kế hoạch: Q3\n', '# Kế hoạch Q4\n')],
    ['set_speaker_names', { names: { 2: 'Chi Lan' } }, (t) => t.replace('    "2": Chi\n', '    "2": Chi Lan\n')],
    ['set_meeting_guests', { text: 'Lê Văn Cường <cuong.le@example.vn>' },
      (t) => t.replace('    - name: Ann\n      email: ann@example.com\n', '    - name: Lê Văn Cường\n      email: cuong.le@example.vn\n')],
    ['set_meeting_tags', { tags: ['mới'] }, (t) => t.replace('    - "123"\n', '    - mới\n')],
  ];
  let want = FULL_DOC;
  for (const [name, args, change] of steps) {
    const r = await client.callTool({ name, arguments: { id: FULL, ...args } });
    assert.deepEqual(r.structuredContent, { ok: true }, `${name}: ${JSON.stringify(r.content)}`);
    const next = change(want);
    assert.notEqual(next, want, `${name}: the expected change applies`);
    want = next;
    assert.equal(readFileSync(path, 'utf8'), want, `${name} changed only what it was asked to`);
  }
  const detail = (await client.callTool({ name: 'get_meeting', arguments: { id: FULL } })).structuredContent;
  assert.equal(detail.title, 'Kế hoạch Q4');
  assert.equal(detail.summary, 'Line one.\nLine two.');
  await client.close();
});

test('parlox mcp refuses to run while MCP is turned off', () => {
  const home = makeHome({ enabled: false });
  homes.push(home);
  rmSync(join(home, 'meetings'), { recursive: true });
  const r = spawnSync(bin, ['mcp'], { env: { PARLOX_HOME: home }, input: '', encoding: 'utf8' });
  assert.equal(r.status, 1);
  assert.equal(r.stdout, '');
  assert.equal(r.stderr.trim(), 'parlox mcp: the Parlox MCP server is turned off: turn it on in Parlox → Settings → MCP');
  assert.equal(existsSync(join(home, 'meetings')), false, 'the meetings directory is not touched');
});

// Started at the desktop's usual soft limit of 1024 open descriptors below a
// higher hard limit, the server runs at the hard limit.
test('the server runs at the hard limit of open descriptors', async () => {
  const limit = (text) => /^Max open files\s+(\S+)\s+(\S+)/m.exec(text).slice(1);
  const [, hard] = limit(readFileSync('/proc/self/limits', 'utf8'));
  const home = makeHome();
  homes.push(home);
  const transport = new StdioClientTransport({
    command: 'prlimit',
    args: [`--nofile=1024:${hard}`, bin, 'mcp'],
    env: { PARLOX_HOME: home },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'parlox-test', version: '1.0.0' });
  await client.connect(transport);
  try {
    // Without a hard limit, the kernel's ceiling is the most a process may have.
    const most = hard === 'unlimited' ? readFileSync('/proc/sys/fs/nr_open', 'utf8').trim() : hard;
    assert.deepEqual(limit(readFileSync(`/proc/${transport.pid}/limits`, 'utf8')), [most, hard]);
  } finally {
    await client.close();
  }
});
