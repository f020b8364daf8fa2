// Speakers of transcript lines: the key a line belongs to, the label shown for
// a key, and the guess of which numbered speaker is the user.
import type { MessageKey } from "@/i18n";
import type { Utterance } from "./types";

type Line = Pick<Utterance, "speaker" | "source">;

const numbered = /^(?:speaker[ _]?|spk[ _]?|s)?(\d{1,3})$/i;

export function speakerKeyOf(line: Line): string {
  const s = (line.speaker ?? "").trim();
  if (s) {
    const m = numbered.exec(s);
    return m ? String(Number(m[1])) : s;
  }
  if (line.source === "mic") return "me";
  if (line.source === "system") return "others";
  return "";
}

export interface SpeakerContext {
  // The meeting's names by key.
  names?: Record<string, string>;
  // The meeting's `me` key.
  me?: string;
  // The automatic "me" key, or empty.
  autoMe?: string;
  // The user's own name from the profile.
  userName?: string;
}

export function isMeKey(key: string, ctx: SpeakerContext): boolean {
  return key !== "" && (key === "me" || key === ctx.me || key === ctx.autoMe);
}

function nameOf(names: Record<string, string> | undefined, key: string): string {
  return names && Object.hasOwn(names, key) ? (names[key] ?? "").trim() : "";
}

// The one numbered speaker whose lines came mostly (80 %, at least 3 lines)
// from the microphone and who has no name yet.
export function autoMeKey(lines: readonly (Line & Pick<Utterance, "text">)[], names?: Record<string, string>): string {
  const counts = new Map<string, { all: number; mic: number }>();
  for (const l of lines) {
    if (!l.text.trim()) continue;
    const k = speakerKeyOf(l);
    if (k === "" || k === "me" || k === "others") continue;
    const c = counts.get(k) ?? { all: 0, mic: 0 };
    c.all++;
    if (l.source === "mic") c.mic++;
    counts.set(k, c);
  }
  const candidates = [...counts].filter(([, c]) => c.all >= 3 && c.mic >= 0.8 * c.all).map(([k]) => k);
  if (candidates.length !== 1 || nameOf(names, candidates[0])) return "";
  return candidates[0];
}

export function speakerLabel(
  key: string,
  ctx: SpeakerContext,
  t: (key: MessageKey, values?: Record<string, unknown>) => string,
): string {
  if (!key) return "";
  const name = nameOf(ctx.names, key);
  if (name) return name;
  if (isMeKey(key, ctx)) return ctx.userName?.trim() || t("speakers.me");
  if (key === "others") return t("speakers.others");
  if (/^\d+$/.test(key)) return t("speakers.numbered", { number: key });
  return key;
}

export interface LineGroup<T extends Line> {
  key: string;
  lines: T[];
  // The group carries on the speaker's turn of the group before it: a turn
  // longer than a group may hold goes on in further groups, drawn without
  // the speaker's label, as if they were one.
  continued?: boolean;
}

// The most lines a group holds: a list drawn as the reader scrolls draws
// whole groups, and one voice may speak for hours.
export const groupMaxLines = 4;

// Adds a line of key `k` to `groups`, whose last group is `open`; gives the group it went into.
function addLine<T extends Line>(groups: LineGroup<T>[], open: LineGroup<T> | undefined, l: T, k: string) {
  if (open && open.key === k && open.lines.length < groupMaxLines) {
    open.lines.push(l);
    return open;
  }
  const next: LineGroup<T> = open && open.key === k ? { key: k, lines: [l], continued: true } : { key: k, lines: [l] };
  groups.push(next);
  return next;
}

// The space above group `i` in a list, in pixels: `turnGap` where a speaker's
// turn starts, and where a group carries a turn on, as much as between two
// lines of a group (`space-y-1`), so that the turn looks as one group.
export function spaceAboveGroup<T extends Line>(groups: readonly LineGroup<T>[], i: number, turnGap: number): number {
  return i === 0 ? 0 : groups[i].continued ? 4 : turnGap;
}

// Consecutive lines of one speaker key, at most `groupMaxLines` to a group.
export function groupLines<T extends Line>(lines: readonly T[]): LineGroup<T>[] {
  const groups: LineGroup<T>[] = [];
  let open: LineGroup<T> | undefined;
  for (const l of lines) open = addLine(groups, open, l, speakerKeyOf(l));
  return groups;
}

// The groups of `lines` when `before` grouped an earlier state of the same
// list (`lines` begins with `beforeLines`, as a growing transcript does): only
// the new lines are looked at, and every group but the last stays the same
// object. Anything else is grouped afresh.
export function extendGroups<T extends Line>(
  before: readonly LineGroup<T>[],
  beforeLines: readonly T[],
  lines: readonly T[],
): LineGroup<T>[] {
  const n = beforeLines.length;
  if (n === 0 || lines.length < n || lines[n - 1] !== beforeLines[n - 1] || lines[0] !== beforeLines[0])
    return groupLines(lines);
  if (lines.length === n) return before as LineGroup<T>[];
  const groups = before.slice(0, -1);
  const last = before.at(-1);
  let open: LineGroup<T> | undefined = last && { ...last, lines: [...last.lines] };
  if (open) groups.push(open);
  for (let i = n; i < lines.length; i++) open = addLine(groups, open, lines[i], speakerKeyOf(lines[i]));
  return groups;
}

// Whole seconds since `startedAt` (never negative) as m:ss, or h:mm:ss from one hour on.
export function formatElapsed(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}
