import { describe, expect, it } from "vitest";
import { translate } from "@/i18n";
import {
  autoMeKey,
  extendGroups,
  formatElapsed,
  groupLines,
  groupMaxLines,
  speakerKeyOf,
  speakerLabel,
} from "@/lib/speakers";
import type { Utterance } from "@/lib/types";

describe("speaker key of a line", () => {
  const cases: { speaker?: string; source?: "mic" | "system"; key: string }[] = [
    { speaker: "SPK_007", key: "7" },
    { speaker: "s12", key: "12" },
    { speaker: "Speaker 3", key: "3" },
    { speaker: "speaker_000", key: "0" },
    { speaker: " 42 ", key: "42" },
    { speaker: "speaker 0007", key: "speaker 0007" },
    { speaker: "s_12", key: "s_12" },
    { speaker: "speaker  2", key: "speaker  2" },
    { speaker: "Lan", key: "Lan" },
    { speaker: "  ", source: "mic", key: "me" },
    { source: "mic", key: "me" },
    { source: "system", key: "others" },
    { key: "" },
  ];
  it.each(cases)("$speaker / $source -> $key", (c) => {
    expect(speakerKeyOf({ speaker: c.speaker, source: c.source })).toBe(c.key);
  });
});

let seq = 0;
const line = (speaker: string | undefined, source?: "mic" | "system", text = "words"): Utterance => ({
  seq: seq++,
  at: "2026-03-01T09:00:00Z",
  speaker,
  source,
  text,
});

describe("the automatic me", () => {
  const cases: { name: string; lines: Utterance[]; names?: Record<string, string>; want: string }[] = [
    { name: "three microphone lines of one speaker", lines: [1, 2, 3].map(() => line("1", "mic")), want: "1" },
    {
      name: "a name already set",
      lines: [1, 2, 3].map(() => line("1", "mic")),
      names: { "1": "Lan" },
      want: "",
    },
    { name: "a blank name is no name", lines: [1, 2, 3].map(() => line("1", "mic")), names: { "1": " " }, want: "1" },
    { name: "only two lines", lines: [line("1", "mic"), line("1", "mic")], want: "" },
    {
      name: "two candidates",
      lines: [...[1, 2, 3].map(() => line("1", "mic")), ...[1, 2, 3].map(() => line("2", "mic"))],
      want: "",
    },
    {
      name: "four of five from the microphone is enough",
      lines: [...[1, 2, 3, 4].map(() => line("spk_1", "mic")), line("spk_1", "system")],
      want: "1",
    },
    {
      name: "two of three is not",
      lines: [line("1", "mic"), line("1", "mic"), line("1", "system")],
      want: "",
    },
    { name: "blank lines do not count", lines: [line("1", "mic"), line("1", "mic"), line("1", "mic", " ")], want: "" },
  ];
  it.each(cases)("$name", (c) => {
    expect(autoMeKey(c.lines, c.names)).toBe(c.want);
  });
});

describe("speaker labels", () => {
  const cases: { key: string; ctx: Parameters<typeof speakerLabel>[1]; want: string }[] = [
    { key: "", ctx: {}, want: "" },
    { key: "3", ctx: {}, want: "Speaker 3" },
    { key: "3", ctx: { names: { "3": " Lan " } }, want: "Lan" },
    { key: "me", ctx: {}, want: "Me" },
    { key: "me", ctx: { userName: "Minh" }, want: "Minh" },
    { key: "2", ctx: { me: "2", userName: "Minh" }, want: "Minh" },
    { key: "2", ctx: { autoMe: "2" }, want: "Me" },
    { key: "others", ctx: {}, want: "Others" },
    { key: "Guest", ctx: {}, want: "Guest" },
  ];
  it.each(cases)("$key", (c) => {
    expect(speakerLabel(c.key, c.ctx, translate)).toBe(c.want);
  });

  it("groups consecutive lines of one key", () => {
    const g = groupLines([line("1"), line("spk 1"), line("2"), line(undefined, "mic"), line("1")]);
    expect(g.map((x) => [x.key, x.lines.length])).toEqual([
      ["1", 2],
      ["2", 1],
      ["me", 1],
      ["1", 1],
    ]);
  });

  it("holds a long turn in groups of a few lines, each after the first carrying the turn on", () => {
    const g = groupLines([...Array.from({ length: 10 }, () => line(undefined)), line("1"), line("1")]);
    expect(g.map((x) => [x.key, x.lines.length, x.continued === true])).toEqual([
      ["", groupMaxLines, false],
      ["", groupMaxLines, true],
      ["", 10 - 2 * groupMaxLines, true],
      ["1", 2, false],
    ]);
  });
});

describe("elapsed time", () => {
  const cases: [number, string][] = [
    [3725, "1:02:05"],
    [65, "1:05"],
    [0, "0:00"],
    [-5, "0:00"],
    [59.9, "0:59"],
    [36000, "10:00:00"],
  ];
  it.each(cases)("%d s reads %s", (s, want) => {
    expect(formatElapsed(s)).toBe(want);
  });
});

describe("groups of a growing transcript", () => {
  const say = (seq: number, speaker: string): Utterance => ({ seq, at: "", text: `line ${seq}`, speaker });
  const start = [say(1, "1"), say(2, "1"), say(3, "2")];
  it.each([
    { name: "a line of the last speaker", more: [say(4, "2")] },
    { name: "a line of a new speaker", more: [say(4, "1")] },
    { name: "several turns", more: [say(4, "2"), say(5, "3"), say(6, "3"), say(7, "1")] },
    { name: "no new line", more: [] },
    {
      name: "one voice on and on",
      more: Array.from({ length: 3 * groupMaxLines }, (_, i) => say(4 + i, "2")),
    },
  ])("$name: the same groups as grouping afresh, the earlier ones kept", ({ more }) => {
    const before = groupLines(start);
    const lines = [...start, ...more];
    const after = extendGroups(before, start, lines);
    expect(after).toEqual(groupLines(lines));
    // Only the last group of before can change; those ahead of it are the same objects.
    before.slice(0, -1).forEach((g, i) => expect(after[i]).toBe(g));
    // The groups before were not changed.
    expect(before).toEqual(groupLines(start));
  });

  it("a list that is not the earlier one grown is grouped afresh", () => {
    const before = groupLines(start);
    const waitingStored = [start[0], start[1], { ...start[2], translated: "dòng 3" }, say(4, "2")];
    expect(extendGroups(before, start, waitingStored)).toEqual(groupLines(waitingStored));
    expect(extendGroups(before, start, [say(9, "5")])).toEqual(groupLines([say(9, "5")]));
  });
});
