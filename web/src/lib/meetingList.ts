// Rules of the meeting list: date and project groups, the preview line, tag
// choices and filters, and which project a start or import form sends.
import { translate } from "@/i18n";
import { formatMonth, parseTimestamp } from "./format";
import { findProject, isProjectTag, normalizeProject, projectKey, projectOf } from "./projects";
import type { Meeting, Project } from "./types";

export type GroupBy = "date" | "project";

export interface MeetingGroup {
  key: string;
  label: string;
  // The project's shown name, for a project group.
  project?: string;
  meetings: Meeting[];
}

const dayMs = 86_400_000;

function midnight(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// The date group of a start time seen at `now`.
export function dateGroupLabel(startedAt: string, now: Date): string {
  const start = parseTimestamp(startedAt);
  if (!start) return translate("meetingList.earlier");
  const days = Math.round((midnight(now) - midnight(start)) / dayMs);
  if (days <= 0) return translate("meetingList.today");
  if (days === 1) return translate("meetingList.yesterday");
  if (days <= 6) return translate("meetingList.last7Days");
  return formatMonth(start);
}

// The name of a project as the project list spells it, else as given.
export function shownProjectName(name: string, projects: readonly Project[] | undefined): string {
  return (projects && findProject(projects, name)?.name) || name;
}

// Groups in the order their first meeting appears; the no-project group last.
export function groupMeetings(
  meetings: readonly Meeting[],
  by: GroupBy,
  projects: readonly Project[] | undefined,
  now: Date,
): MeetingGroup[] {
  const groups = new Map<string, MeetingGroup>();
  for (const m of meetings) {
    let key: string;
    let label: string;
    let project: string | undefined;
    if (by === "date") {
      label = dateGroupLabel(m.started_at, now);
      key = "d:" + label;
    } else {
      const p = projectOf(m.tags);
      if (p) {
        key = "p:" + projectKey(p);
        project = shownProjectName(p, projects);
        label = project;
      } else {
        key = "none";
        label = translate("meetingList.noProject");
      }
    }
    const g = groups.get(key);
    if (g) g.meetings.push(m);
    else groups.set(key, { key, label, project, meetings: [m] });
  }
  const list = [...groups.values()];
  const none = list.findIndex((g) => g.key === "none");
  if (none >= 0) list.push(...list.splice(none, 1));
  return list;
}

export function previewLine(m: Meeting): string {
  const d = m.decisions?.[0]?.text.trim();
  if (d) return d;
  return m.summary?.trim() ?? "";
}

// Every tag of the list that is not a project tag, once each, sorted.
export function tagChoices(meetings: readonly Meeting[]): string[] {
  const tags = new Set<string>();
  for (const m of meetings) for (const t of m.tags ?? []) if (!isProjectTag(t)) tags.add(t);
  return [...tags].sort();
}

export function matchesListFilters(m: Meeting, tag: string | null, project: string | undefined): boolean {
  if (tag !== null && !(m.tags ?? []).includes(tag)) return false;
  if (project !== undefined && projectKey(projectOf(m.tags)) !== projectKey(project)) return false;
  return true;
}

export interface ProjectChoice {
  name: string;
  isNew: boolean;
}

// The project name a start or import sends for a choice.
export function resolveProjectChoice(choice: ProjectChoice, projects: readonly Project[]): string {
  const existing = findProject(projects, choice.name);
  if (choice.isNew) return existing?.name ?? normalizeProject(choice.name);
  return existing?.name ?? "";
}

// The key under which the frame shows the list of a project (or of all
// meetings): each list is a view of its own that starts afresh, except the
// list of a project renamed from its own list, which is the same list under
// the new name and keeps what it shows, the notice of the rename among it. A
// rename keeps the key it was made under for the new name, and gives every
// other list a key not used before, the old name's included.
let generation = 0;
let kept: { project: string; key: string } | null = null;

export function meetingListKey(project: string | undefined): string {
  const name = project ?? "";
  if (kept !== null && kept.project === name) return kept.key;
  return `${generation}:${name}`;
}

// Called before the page goes from the list of `from` to the list of `to`.
export function keepMeetingListKey(from: string | undefined, to: string): void {
  kept = { project: to, key: meetingListKey(from) };
  generation++;
}
