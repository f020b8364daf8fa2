// A small meeting library written as files, the way the program stores it.
import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const PHOENIX = '0123456789abcdef';
export const LIVE_ONLY = 'fedcba9876543210';

export function parloxBinary() {
  const build = process.env.PARLOX_BUILD_DIR ?? resolve(import.meta.dirname, '../../build');
  return process.env.PARLOX_BIN ?? join(build, 'app/parlox/parlox');
}

// A strict run (CI set, or PARLOX_STRICT_TESTS=1 as ./dev test sets it) fails where a
// developer's run would skip for want of something the tests need; PARLOX_STRICT_TESTS,
// when set, decides alone.
export function strictRun() {
  const strict = process.env.PARLOX_STRICT_TESTS;
  if (strict !== undefined) return strict === '1';
  return Boolean(process.env.CI);
}

export function makeHome({ enabled = true, allowWrites = false, http = null } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'parlox-mcp-'));
  let cfg = `mcp:\n    enabled: ${enabled}\n    allow_writes: ${allowWrites}\n`;
  if (http) cfg += `    http:\n        enabled: true\n        port: ${http.port}\n        token: ${http.token}\n`;
  cfg += 'profile:\n    name: Nguyễn Văn An\n';
  writeFileSync(join(home, 'config.yaml'), cfg);
  const meetings = join(home, 'meetings');
  mkdirSync(meetings, { mode: 0o700 });

  writeMeeting(meetings, PHOENIX, `schema_version: 1
id: ${PHOENIX}
title: Họp dự án Phoenix
started_at: 2026-03-01T08:00:00Z
ended_at: 2026-03-01T09:00:00Z
langs:
    - vi
tags:
    - project:Phoenix
    - hàng tuần
decisions:
    - text: Phát hành bản 2.0 vào tháng Tư
action_items:
    - text: Gửi báo cáo tài chính
      owner: Trần Thị Bình
      due: "2026-03-05"
    - text: Đặt phòng họp
      status: done
speakers:
    "1": Trần Thị Bình
notes:
    - Ghi chú đầu tiên
`, 'Nhóm thống nhất lịch phát hành.');
  writeFileSync(join(meetings, PHOENIX, 'utterances.jsonl'), [
    { seq: 1, at: '2026-03-01T08:00:05Z', speaker: '1', text: 'Chào mọi người', source: 'system' },
    { seq: 2, at: '2026-03-01T08:01:02Z', text: 'Chào chị Bình', translated: 'Hello Binh', source: 'mic' },
  ].map((l) => JSON.stringify(l) + '\n').join(''));
  writeFileSync(join(meetings, PHOENIX, 'utterances.v2.jsonl'), [
    { seq: 1, at: '2026-03-01T08:00:05Z', speaker: '1', text: 'Chào mọi người.' },
    { seq: 2, at: '2026-03-01T08:01:02Z', speaker: '2', text: 'Chào chị Bình.' },
    { seq: 3, at: '2026-03-01T09:02:03Z', speaker: '2', text: 'Kết thúc.' },
  ].map((l) => JSON.stringify(l) + '\n').join(''));

  writeMeeting(meetings, LIVE_ONLY, `schema_version: 1
id: ${LIVE_ONLY}
title: Weekly sync
started_at: 2026-02-01T08:00:00Z
`, '');
  writeFileSync(join(meetings, LIVE_ONLY, 'utterances.jsonl'),
    JSON.stringify({ seq: 1, at: '2026-02-01T08:00:10Z', text: 'Hello', source: 'mic' }) + '\n');
  return home;
}

function writeMeeting(root, id, yaml, summary) {
  const dir = join(root, id);
  mkdirSync(dir, { mode: 0o700 });
  const title = /^title: (.*)$/m.exec(yaml)[1];
  let body = `---\n${yaml}---\n\n<!-- parlox meeting document; frontmatter is the query surface -->\n\n# ${title}\n`;
  if (summary) body += `\n${summary}\n`;
  writeFileSync(join(dir, 'meeting.md'), body, { mode: 0o600 });
}
