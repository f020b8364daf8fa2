// Rules of the action items page: due times, overdue marks, filters, and
// the two ways of listing the open items.
import { queryKey, searchKey } from "./findText";
import { parseLocalDate } from "./format";
import { projectKey } from "./projects";
import type { ActionItemRef } from "./types";

export const isDone = (status: string | undefined) => status === "done";

export function rowId(r: Pick<ActionItemRef, "meeting_id" | "index">): string {
  return `${r.meeting_id}:${r.index}`;
}

// A plain calendar date is that day's local midnight; anything else is what the
// browser's date parser reads, or nothing.
export function dueTime(due: string | undefined): number | null {
  if (!due) return null;
  const day = parseLocalDate(due);
  if (day) return day.getTime();
  const t = Date.parse(due);
  return Number.isNaN(t) ? null : t;
}

function localMidnight(now: Date): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
}

// Open, dated, and due before today began.
export function isOverdue(r: Pick<ActionItemRef, "due" | "status">, now: Date): boolean {
  if (isDone(r.status)) return false;
  const t = dueTime(r.due);
  return t !== null && t < localMidnight(now);
}

export interface ActionFilters {
  owner: string | null;
  meeting: string | null;
  project: string | null;
  // Text the item's own text holds; empty for any.
  text: string;
}

export const noFilters: ActionFilters = { owner: null, meeting: null, project: null, text: "" };

export function anyFilter(f: ActionFilters): boolean {
  return f.owner !== null || f.meeting !== null || f.project !== null || queryKey(f.text) !== "";
}

const rowProjectKey = (r: ActionItemRef) => projectKey(r.meeting_project ?? "");

// Each row's text as it is searched, made once per row.
const textKeys = new WeakMap<ActionItemRef, string>();
function textKey(r: ActionItemRef): string {
  let k = textKeys.get(r);
  if (k === undefined) {
    k = searchKey(r.text);
    textKeys.set(r, k);
  }
  return k;
}

export function matchesFilters(r: ActionItemRef, f: ActionFilters): boolean {
  if (f.owner !== null && (r.owner ?? "") !== f.owner) return false;
  if (f.meeting !== null && r.meeting_title !== f.meeting) return false;
  if (f.project !== null && rowProjectKey(r) !== f.project) return false;
  const q = queryKey(f.text);
  return q === "" || textKey(r).includes(q);
}

const byCodes = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export interface FilterChoices {
  owners: string[];
  meetings: string[];
  // Key and the first spelling met for it.
  projects: { key: string; name: string }[];
}

// Sorted: owners and titles by character codes, projects by name.
export function filterChoices(rows: readonly ActionItemRef[]): FilterChoices {
  const c = recentChoices(rows);
  return {
    owners: c.owners.sort(byCodes),
    meetings: c.meetings.sort(byCodes),
    projects: c.projects.sort((a, b) => a.name.localeCompare(b.name)),
  };
}

// The same choices in the order the rows come (meetings newest first): the
// order a long list of them is offered in, the most recent at hand.
export function recentChoices(rows: readonly ActionItemRef[]): FilterChoices {
  const owners = new Set<string>();
  const meetings = new Set<string>();
  const projects = new Map<string, string>();
  for (const r of rows) {
    if (r.owner) owners.add(r.owner);
    meetings.add(r.meeting_title);
    const key = rowProjectKey(r);
    if (key && !projects.has(key)) projects.set(key, r.meeting_project ?? "");
  }
  return {
    owners: [...owners],
    meetings: [...meetings],
    projects: [...projects].map(([key, name]) => ({ key, name })),
  };
}

export interface MeetingGroup {
  title: string;
  rows: ActionItemRef[];
}

// Groups by meeting title in the order the titles first arrive.
export function groupByMeeting(rows: readonly ActionItemRef[]): MeetingGroup[] {
  const groups = new Map<string, ActionItemRef[]>();
  for (const r of rows) {
    const g = groups.get(r.meeting_title);
    if (g) g.push(r);
    else groups.set(r.meeting_title, [r]);
  }
  return [...groups].map(([title, list]) => ({ title, rows: list }));
}

// Earliest due first, undated last; ties keep their order.
export function sortByDue(rows: readonly ActionItemRef[]): ActionItemRef[] {
  const key = (r: ActionItemRef) => dueTime(r.due) ?? Infinity;
  return rows
    .map((r, i) => ({ r, i, k: key(r) }))
    .sort((a, b) => (a.k === b.k ? a.i - b.i : a.k < b.k ? -1 : 1))
    .map((x) => x.r);
}
