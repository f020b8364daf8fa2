// Generated homes for the page benchmark, written as the meeting store keeps
// them: a small one (a new install's first weeks) and a year's (a 3-hour
// meeting of 12,000 translated lines, 2,005 meetings, about 4,200 action
// items). Both have the same shape, so each figure is measured the same way.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { writeInstalledConfig, writeMeeting } from "../../web/browser/fixtures.mjs";

export const sizes = {
  small: { lines: 120, meetings: 12, topics: 3, decisions: 4, actions: 6 },
  year: {
    lines: 12000,
    meetings: 2005,
    topics: 30,
    decisions: 100,
    actions: 200,
  },
};

// The meeting whose transcript, mind map and sources are measured.
export const bigId = "b16b16b16b16b160";
// A word found in the titles of a few meetings only (the search measured).
export const rareWord = "Zephyr";

const projects = ["Apollo", "Borealis", "Cygnus", "Draco", "Eridanus", "Fornax", "Gemini", "Hydra", "Indus", "Lyra"];
const subjects = ["Weekly sync", "Design review", "Customer call", "Planning", "Retrospective", "Hiring panel", "1:1"];
const owners = ["Lan", "An", "Minh", "Sara", "Tom", "Quyen"];
const words =
  "we should look again at the numbers for the next quarter before the budget is agreed and the team can plan the launch with the customers in mind".split(
    " ",
  );

// A fixed pseudo-random sequence: every run writes the same home.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function sentence(rnd, n) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(words[Math.floor(rnd() * words.length)]);
  out[0] = out[0][0].toUpperCase() + out[0].slice(1);
  return out.join(" ") + ".";
}

const iso = (ms) => new Date(ms).toISOString();
const day = (ms) => iso(ms).slice(0, 10);

// The long meeting: a speaker turn every 3 to 5 lines, every line translated,
// an analysis whose items point at lines spread over the whole meeting (the
// last action item at a line near the end).
function writeBigMeeting(home, size, rnd, now) {
  const start = now - 2 * 86_400_000;
  const lines = [];
  let speaker = 1;
  let left = 4;
  for (let seq = 1; seq <= size.lines; seq++) {
    if (left-- === 0) {
      speaker = (speaker % 6) + 1;
      left = 2 + Math.floor(rnd() * 3);
    }
    lines.push({
      seq,
      at: iso(start + seq * 900),
      text: `${seq}. ${sentence(rnd, 10 + Math.floor(rnd() * 10))}`,
      translated: `${seq}. ${sentence(rnd, 10 + Math.floor(rnd() * 10))}`,
      speaker: `spk_${speaker}`,
      source: speaker === 1 ? "mic" : "system",
    });
  }
  const at = (i, n) => Math.max(1, Math.min(size.lines, Math.round(((i + 1) / n) * size.lines) - 7));
  const topics = Array.from({ length: size.topics }, (_, i) => ({
    id: `t${i + 1}`,
    title: `Topic ${i + 1}: ${sentence(rnd, 4)}`,
    key: `topic-${i + 1}`,
    evidence: [at(i, size.topics)],
  }));
  const decisions = Array.from({ length: size.decisions }, (_, i) => ({
    id: `d${i + 1}`,
    text: `Decision ${i + 1}: ${sentence(rnd, 6)}`,
    topic: `t${(i % size.topics) + 1}`,
    evidence: [at(i, size.decisions)],
  }));
  const actions = Array.from({ length: size.actions }, (_, i) => ({
    id: `a${i + 1}`,
    text: `Action ${i + 1}: ${sentence(rnd, 6)}`,
    topic: `t${(i % size.topics) + 1}`,
    owner: `person:${owners[i % owners.length].toLowerCase()}`,
    evidence: [at(i, size.actions)],
  }));
  const analysis = {
    version: 1,
    generated: {
      at: iso(start + size.lines * 900),
      provider: "ollama",
      model: "qwen",
      transcript: "live",
    },
    summary: sentence(rnd, 40),
    topics,
    decisions,
    actions,
    people: owners.map((o) => ({ key: `person:${o.toLowerCase()}`, name: o })),
    entities: [],
    flows: [],
    issues: [],
  };
  const dir = writeMeeting(home, {
    id: bigId,
    title: "Quarterly planning, all afternoon",
    started_at: iso(start),
    ended_at: iso(start + size.lines * 900 + 60_000),
    tags: ["project:Apollo", "planning"],
    summary: analysis.summary,
    action_items: actions.map((a, i) => ({
      text: a.text,
      owner: owners[i % owners.length],
    })),
  });
  // The document's decisions and refined mark, which the fixture writer leaves out.
  const doc = join(dir, "meeting.md");
  const extra = ["refined: true", "decisions:", ...decisions.map((d) => `  - text: ${JSON.stringify(d.text)}`)];
  writeFileSync(doc, readFileSync(doc, "utf8").replace(/^---\n/, `---\n${extra.join("\n")}\n`), { mode: 0o600 });
  writeFileSync(join(dir, "utterances.jsonl"), lines.map((l) => JSON.stringify(l) + "\n").join(""), { mode: 0o600 });
  writeFileSync(join(dir, "analysis.json"), JSON.stringify(analysis) + "\n", {
    mode: 0o600,
  });
  // The line the last action item's "Source" leads to.
  return { lastSource: actions.at(-1).evidence[0] };
}

// Writes the home of the given size; gives what the measurements look for.
export function writeHome(home, which) {
  const size = sizes[which];
  const rnd = random(which === "year" ? 2026 : 7);
  const now = Date.now();
  writeInstalledConfig(home);
  const big = writeBigMeeting(home, size, rnd, now);
  let actionItems = size.actions;
  let rare = 0;
  // The other meetings, spread over the year before now, newest first.
  for (let i = 1; i < size.meetings; i++) {
    const start = now - 3 * 86_400_000 - Math.floor((i / size.meetings) * 362 * 86_400_000);
    const withRare = i % 400 === 7;
    if (withRare) rare++;
    const items = 1 + (i % 3);
    actionItems += items;
    writeMeeting(home, {
      id: (0x1000000000000000n + BigInt(i)).toString(16),
      title: `${subjects[i % subjects.length]} ${withRare ? rareWord + " " : ""}#${i}`,
      started_at: iso(start),
      ended_at: iso(start + 45 * 60_000),
      tags: [`project:${projects[i % projects.length]}`, ...(i % 5 === 0 ? ["customer"] : [])],
      summary: sentence(rnd, 60),
      action_items: Array.from({ length: items }, (_, k) => ({
        text: `${sentence(rnd, 8)} (${i}.${k + 1})`,
        owner: owners[(i + k) % owners.length],
        ...(k === 0 ? { due: day(start + 7 * 86_400_000) } : {}),
        ...(i % 4 === 0 && k === 1 ? { status: "done" } : {}),
      })),
    });
  }
  return {
    ...big,
    meetings: size.meetings,
    actionItems,
    rare,
    lines: size.lines,
  };
}
