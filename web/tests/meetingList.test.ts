import { describe, expect, it } from "vitest";
import {
  dateGroupLabel,
  groupMeetings,
  keepMeetingListKey,
  matchesListFilters,
  meetingListKey,
  previewLine,
  resolveProjectChoice,
  tagChoices,
} from "@/lib/meetingList";
import type { Meeting, Project } from "@/lib/types";

// The tests run in America/Los_Angeles: daylight-saving time began on 8 March 2026
// and ends on 1 November 2026.
const local = (y: number, mo: number, d: number, h = 12, mi = 0) => new Date(y, mo - 1, d, h, mi);

describe("date groups", () => {
  const cases: { name: string; start: Date | string; now: Date; want: string }[] = [
    {
      name: "23:59 seen at 00:01 is yesterday",
      start: local(2026, 5, 4, 23, 59),
      now: local(2026, 5, 5, 0, 1),
      want: "Yesterday",
    },
    { name: "earlier today", start: local(2026, 5, 5, 0, 1), now: local(2026, 5, 5, 23, 59), want: "Today" },
    { name: "a start in the future is today", start: local(2026, 5, 6), now: local(2026, 5, 5), want: "Today" },
    { name: "six days back", start: local(2026, 5, 1, 0, 0), now: local(2026, 5, 7, 23, 0), want: "Last 7 days" },
    {
      name: "seven days back is its month",
      start: local(2026, 4, 28, 23, 0),
      now: local(2026, 5, 5, 1, 0),
      want: "April 2026",
    },
    {
      name: "six days across the spring change",
      start: local(2026, 3, 4, 0, 30),
      now: local(2026, 3, 10, 23, 30),
      want: "Last 7 days",
    },
    {
      name: "seven days across the spring change",
      start: local(2026, 3, 3, 23, 30),
      now: local(2026, 3, 10, 0, 30),
      want: "March 2026",
    },
    {
      name: "six days across the autumn change",
      start: local(2026, 10, 29, 0, 10),
      now: local(2026, 11, 4, 23, 50),
      want: "Last 7 days",
    },
    {
      name: "seven days across the autumn change",
      start: local(2026, 10, 28, 23, 50),
      now: local(2026, 11, 4, 0, 10),
      want: "October 2026",
    },
    { name: "a start that does not parse", start: "soon", now: local(2026, 5, 5), want: "Earlier" },
  ];
  it.each(cases)("$name", (c) => {
    const start = typeof c.start === "string" ? c.start : c.start.toISOString();
    expect(dateGroupLabel(start, c.now)).toBe(c.want);
  });
});

const m = (id: string, p: Partial<Meeting> = {}): Meeting => ({
  id,
  title: id,
  started_at: local(2026, 5, 5).toISOString(),
  ...p,
});

describe("project groups", () => {
  const projects: Project[] = [{ name: "Apollo", meetings: 2 }];
  it("keep first-seen order, spell names as the project list does, and put no-project last", () => {
    const list = [
      m("a", { tags: ["planning"] }),
      m("b", { tags: ["project:apollo"] }),
      m("c", { tags: ["project:Zeta"] }),
      m("d", { tags: ["project:  APOLLO "] }),
    ];
    const groups = groupMeetings(list, "project", projects, local(2026, 5, 5));
    expect(groups.map((g) => [g.key, g.label, g.meetings.map((x) => x.id)])).toEqual([
      ["p:apollo", "Apollo", ["b", "d"]],
      ["p:zeta", "Zeta", ["c"]],
      ["none", "No project", ["a"]],
    ]);
  });

  it("date groups keep list order", () => {
    const now = local(2026, 5, 5, 18);
    const list = [m("t1"), m("y", { started_at: local(2026, 5, 4).toISOString() }), m("t2")];
    expect(groupMeetings(list, "date", [], now).map((g) => [g.key, g.meetings.map((x) => x.id)])).toEqual([
      ["d:Today", ["t1", "t2"]],
      ["d:Yesterday", ["y"]],
    ]);
  });
});

describe("cards and filters", () => {
  const cases: { name: string; meeting: Meeting; want: string }[] = [
    {
      name: "first decision wins",
      meeting: m("x", { decisions: [{ text: " Ship it " }], summary: "S" }),
      want: "Ship it",
    },
    {
      name: "a blank decision gives way to the summary",
      meeting: m("x", { decisions: [{ text: " " }], summary: " S " }),
      want: "S",
    },
    { name: "nothing", meeting: m("x"), want: "" },
  ];
  it.each(cases)("preview: $name", (c) => {
    expect(previewLine(c.meeting)).toBe(c.want);
  });

  it("offers tags without project tags, once, sorted", () => {
    expect(tagChoices([m("a", { tags: ["b", "project:X", "a"] }), m("b", { tags: ["b", "Project: Y"] })])).toEqual([
      "a",
      "b",
    ]);
  });

  it("filters by exact tag and by project key", () => {
    const x = m("x", { tags: ["Project:  apollo", "planning"] });
    expect(matchesListFilters(x, "planning", "Apollo")).toBe(true);
    expect(matchesListFilters(x, "Planning", undefined)).toBe(false);
    expect(matchesListFilters(x, null, "Zeta")).toBe(false);
  });
});

describe("project choice", () => {
  const projects: Project[] = [{ name: "Apollo", meetings: 1 }];
  const cases: { name: string; choice: { name: string; isNew: boolean }; want: string }[] = [
    { name: "a new name that exists takes its spelling", choice: { name: "  apollo ", isNew: true }, want: "Apollo" },
    { name: "a new name is normalized", choice: { name: "  Big   Launch ", isNew: true }, want: "Big Launch" },
    { name: "a new choice without a name is empty", choice: { name: "  ", isNew: true }, want: "" },
    { name: "an existing choice takes the list's spelling", choice: { name: "APOLLO", isNew: false }, want: "Apollo" },
    { name: "an existing choice gone from the list is none", choice: { name: "Zeta", isNew: false }, want: "" },
  ];
  it.each(cases)("$name", (c) => {
    expect(resolveProjectChoice(c.choice, projects)).toBe(c.want);
  });
});

describe("the key of a meeting list", () => {
  it("is kept for the new name of a project renamed from its own list, and the old name's list is a new one", () => {
    const apollo = meetingListKey("Apollo");
    expect(meetingListKey(undefined)).not.toBe(apollo);
    keepMeetingListKey("Apollo", "Apollo Two");
    expect(meetingListKey("Apollo Two")).toBe(apollo);
    // Going from the renamed list to a list of the old name shows another list.
    expect(meetingListKey("Apollo")).not.toBe(apollo);
    // A second rename from the same list keeps it again.
    keepMeetingListKey("Apollo Two", "Apollo 3");
    expect(meetingListKey("Apollo 3")).toBe(apollo);
    expect(meetingListKey("Apollo Two")).not.toBe(apollo);
  });
});
