// Fixture meetings written as the meeting store keeps them: meeting.md with a
// YAML front matter, utterances.jsonl and analysis.json, under
// <home>/meetings/<id>/; config.yaml of an installation past its set-up.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

// Text that would run script if the page ever put it into the document as HTML.
export const canary = `<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>`;

const q = (s) => JSON.stringify(s);

function meetingDoc(m) {
  const lines = ["---", "schema_version: 1", `id: ${m.id}`, `title: ${q(m.title)}`, `started_at: ${m.started_at}`];
  if (m.ended_at) lines.push(`ended_at: ${m.ended_at}`);
  if (m.tags?.length) {
    lines.push("tags:");
    for (const t of m.tags) lines.push(`  - ${q(t)}`);
  }
  if (m.action_items?.length) {
    lines.push("action_items:");
    for (const a of m.action_items) {
      lines.push(`  - text: ${q(a.text)}`);
      for (const k of ["owner", "due", "status"]) if (a[k]) lines.push(`    ${k}: ${q(a[k])}`);
    }
  }
  if (m.summary) lines.push(`summary: ${q(m.summary)}`);
  lines.push("---", "", `# ${m.title}`, "");
  return lines.join("\n");
}

// The analysis of the first fixture meeting as `analysis.json` holds it (the
// service derives the mind map from it: topics, then their decisions and actions).
function analysisOf() {
  const analysis = {
    version: 1,
    generated: { at: "2026-03-02T10:06:00Z", provider: "ollama", model: "qwen", transcript: "live" },
    summary: "Budget agreed.",
    topics: [{ id: "t1", title: `Budget ${canary}`, key: "budget", evidence: [1] }],
    decisions: [{ id: "d1", text: "Approve the budget", topic: "t1", evidence: [2] }],
    actions: [
      { id: "a1", text: "Send the budget", topic: "t1", owner: "person:lan", due: "2026-03-09", evidence: [1] },
    ],
    people: [{ key: "person:lan", name: "Lan" }],
    entities: [],
    flows: [
      {
        id: "f1",
        name: `Approving a budget ${canary}`,
        trigger: "A quarter starts",
        evidence: [1],
        steps: [
          { id: "s3", order: 3, text: "Publish the budget", evidence: [] },
          {
            id: "s2",
            order: 2,
            text: "Finance signs off",
            actor: "person:lan",
            evidence: [2],
            next: [
              { to: "s3", condition: "approved" },
              { to: "s1", condition: "rejected" },
            ],
          },
          { id: "s1", order: 1, text: `Team drafts the budget ${canary}`, evidence: [1], next: [{ to: "s2" }] },
        ],
      },
    ],
    issues: [],
  };
  return analysis;
}

// An installation past its first-run set-up (the page opens on the meetings, not on set-up).
export function writeInstalledConfig(home) {
  writeFileSync(join(home, "config.yaml"), "setup: custom\n", { mode: 0o600 });
}

// Writes a meeting's document (`m` as the fixture meetings below give it) as
// the store keeps it; gives the meeting's folder.
export function writeMeeting(home, m) {
  const dir = join(home, "meetings", m.id);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dir, "meeting.md"), meetingDoc(m), { mode: 0o600 });
  return dir;
}

// `editAnalysis` changes the first meeting's analysis before it is written.
export function writeFixtures(home, editAnalysis = () => {}) {
  const meetings = [
    {
      id: "a1b2c3d4e5f60718",
      title: `${canary} Quarterly review`,
      started_at: "2026-03-02T09:00:00.000Z",
      ended_at: "2026-03-02T10:05:00.000Z",
      tags: ["project:Apollo", "planning"],
      summary: `Budget agreed. ${canary}`,
      action_items: [
        { text: `Send the budget ${canary}`, owner: "Lan", due: "2026-03-09" },
        { text: "Book the room", owner: "An" },
        { text: "Share the slides", status: "done" },
      ],
      lines: [
        { seq: 1, at: "2026-03-02T09:00:05.000Z", text: `Welcome everyone ${canary}`, source: "mic" },
        {
          seq: 2,
          at: "2026-03-02T09:00:09.000Z",
          text: "Xin chào, chúng ta bắt đầu nhé.",
          translated: "Hello, let's begin.",
          source: "system",
        },
      ],
      withAnalysis: true,
    },
    {
      id: "0f1e2d3c4b5a6978",
      title: "Họp nhóm sản phẩm",
      started_at: "2026-03-01T14:00:00.000Z",
      ended_at: "2026-03-01T14:30:00.000Z",
      lines: [],
    },
  ];
  writeInstalledConfig(home);
  for (const m of meetings) {
    const dir = writeMeeting(home, m);
    if (m.lines.length) {
      writeFileSync(join(dir, "utterances.jsonl"), m.lines.map((l) => JSON.stringify(l) + "\n").join(""), {
        mode: 0o600,
      });
    }
    if (m.withAnalysis) {
      m.analysis = analysisOf();
      editAnalysis(m.analysis);
      // Written with the store's HTML-safe escapes.
      const json = JSON.stringify(m.analysis, null, 2).replace(
        /[<>&]/g,
        (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`,
      );
      writeFileSync(join(dir, "analysis.json"), json + "\n", { mode: 0o600 });
    }
  }
  return { meetings, canary };
}
