import { describe, expect, it } from "vitest";
import {
  dueTime,
  filterChoices,
  groupByMeeting,
  isOverdue,
  matchesFilters,
  noFilters,
  recentChoices,
  sortByDue,
} from "@/lib/actionItems";
import type { ActionItemRef } from "@/lib/types";

let next = 0;
function item(p: Partial<ActionItemRef>): ActionItemRef {
  return { text: `item ${next}`, meeting_id: "m1", meeting_title: "Weekly", index: next++, ...p };
}

// Noon local time on 10 March 2026 (the tests run west of UTC).
const now = new Date(2026, 2, 10, 12, 0, 0);

describe("due times and overdue marks", () => {
  const cases: { name: string; due?: string; status?: string; overdue: boolean }[] = [
    { name: "due today is not overdue", due: "2026-03-10", overdue: false },
    { name: "due yesterday and open is overdue", due: "2026-03-09", overdue: true },
    { name: "due yesterday and done is not", due: "2026-03-09", status: "done", overdue: false },
    { name: "a status other than done counts as open", due: "2026-03-09", status: "open", overdue: true },
    { name: "a full date and time before today is overdue", due: "2026-03-09T23:30:00-07:00", overdue: true },
    { name: "an unreadable due is never overdue", due: "next sprint", overdue: false },
    { name: "no due is never overdue", overdue: false },
  ];
  it.each(cases)("$name", (c) => {
    expect(isOverdue(item({ due: c.due, status: c.status }), now)).toBe(c.overdue);
  });

  it("reads a plain date as local midnight, not UTC", () => {
    expect(dueTime("2026-03-10")).toBe(new Date(2026, 2, 10).getTime());
    expect(dueTime("2026-03-10T08:30:00Z")).toBe(Date.UTC(2026, 2, 10, 8, 30));
    expect(dueTime("")).toBeNull();
    expect(dueTime("soon")).toBeNull();
  });
});

describe("orders", () => {
  it("sorts by due time, dated before undated, ties in arrival order", () => {
    const rows = [
      item({ text: "none", due: undefined }),
      item({ text: "late", due: "2026-04-01" }),
      item({ text: "timed", due: "2026-03-11T09:00:00" }),
      item({ text: "early-a", due: "2026-03-11" }),
      item({ text: "junk", due: "whenever" }),
      item({ text: "early-b", due: "2026-03-11" }),
    ];
    expect(sortByDue(rows).map((r) => r.text)).toEqual(["early-a", "early-b", "timed", "late", "none", "junk"]);
  });

  it("groups by meeting title in first-arrival order; same titles share a group", () => {
    const rows = [
      item({ text: "a", meeting_id: "x", meeting_title: "Standup" }),
      item({ text: "b", meeting_id: "y", meeting_title: "Review" }),
      item({ text: "c", meeting_id: "z", meeting_title: "Standup" }),
    ];
    expect(groupByMeeting(rows).map((g) => [g.title, g.rows.map((r) => r.text)])).toEqual([
      ["Standup", ["a", "c"]],
      ["Review", ["b"]],
    ]);
  });
});

describe("filters", () => {
  const rows = [
    item({ owner: "Lan", meeting_title: "Weekly", meeting_project: "Apollo" }),
    item({ owner: "An", meeting_title: "Budget", meeting_project: "  apollo " }),
    item({ owner: "", meeting_title: "Weekly", meeting_project: "Zeta" }),
    item({ meeting_title: "Ad hoc" }),
  ];

  it("offers each owner, title and project once, projects by key", () => {
    expect(filterChoices(rows)).toEqual({
      owners: ["An", "Lan"],
      meetings: ["Ad hoc", "Budget", "Weekly"],
      projects: [
        { key: "apollo", name: "Apollo" },
        { key: "zeta", name: "Zeta" },
      ],
    });
  });

  const cases: { name: string; f: Partial<typeof noFilters>; want: number[] }[] = [
    { name: "none set shows all", f: {}, want: [0, 1, 2, 3] },
    { name: "owner", f: { owner: "Lan" }, want: [0] },
    { name: "project by key", f: { project: "apollo" }, want: [0, 1] },
    { name: "meeting title", f: { meeting: "Weekly" }, want: [0, 2] },
    { name: "all filters at once", f: { meeting: "Weekly", project: "zeta" }, want: [2] },
    { name: "the item's text, in any case", f: { text: "ITEM" }, want: [0, 1, 2, 3] },
    { name: "the item's text with a filter", f: { text: " item ", owner: "An" }, want: [1] },
    { name: "text in no item", f: { text: "Weekly" }, want: [] },
    { name: "nothing matches", f: { owner: "An", meeting: "Weekly" }, want: [] },
  ];
  it.each(cases)("$name", (c) => {
    const f = { ...noFilters, ...c.f };
    expect(rows.flatMap((r, i) => (matchesFilters(r, f) ? [i] : []))).toEqual(c.want);
  });

  it("offers the same choices newest first, as the rows come", () => {
    expect(recentChoices(rows)).toEqual({
      owners: ["Lan", "An"],
      meetings: ["Weekly", "Budget", "Ad hoc"],
      projects: [
        { key: "apollo", name: "Apollo" },
        { key: "zeta", name: "Zeta" },
      ],
    });
  });

  it.each([
    { name: "decomposed finds composed", text: "Gửi bản ghi d\u00f2ng ba", typed: "DO\u0300NG" },
    { name: "composed finds decomposed", text: "Gửi bản ghi do\u0300ng ba", typed: "d\u00f2ng" },
  ])("finds an item by its text in one Unicode form: $name", ({ text, typed }) => {
    const r = item({ text });
    expect(matchesFilters(r, { ...noFilters, text: typed })).toBe(true);
    expect(matchesFilters(r, { ...noFilters, text: "dong" })).toBe(false);
  });
});
