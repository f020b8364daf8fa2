// People of a meeting: its guest list merged with a pasted one, the names a
// speaker can be given, and how a typed name is kept.
import type { Guest } from "./types";

const lower = (s: string | undefined) => (s ?? "").trim().toLowerCase();

// A guest's identity: its e-mail, else its name, ignoring case.
export function guestIdentity(g: Guest): string {
  return g.email?.trim() ? `e:${lower(g.email)}` : `n:${lower(g.name)}`;
}

// Pasted guests join the list: one with a known e-mail (or, both without one,
// a known name) updates that guest, taking its name only when it had none;
// the others are appended.
export function mergeGuests(current: readonly Guest[], parsed: readonly Guest[]): Guest[] {
  const out = current.map((g) => ({ ...g }));
  for (const p of parsed) {
    const match = out.find((g) =>
      p.email?.trim()
        ? lower(g.email) === lower(p.email)
        : !g.email?.trim() && lower(g.name) !== "" && lower(g.name) === lower(p.name),
    );
    if (!match) out.push({ ...p });
    else if (!lower(match.name) && lower(p.name)) match.name = p.name;
  }
  return out;
}

export function isOwnEmail(email: string | undefined, ownEmails: readonly string[]): boolean {
  const e = lower(email);
  return e !== "" && ownEmails.some((o) => lower(o) === e);
}

// A name as saved: trimmed, runs of white space made one blank.
export function tidyName(text: string): string {
  return text.trim().replace(/\s+/g, " ");
}

export const maxSuggestions = 8;

// Names offered for a speaker: guests (not the user), the analysis's people,
// then the participants; each once ignoring case, the typed one left out.
export function speakerSuggestions(
  guests: readonly Guest[],
  ownEmails: readonly string[],
  people: readonly { name: string }[],
  participants: readonly string[],
  typed: string,
): string[] {
  const seen = new Set<string>([lower(typed)]);
  const out: string[] = [];
  const names = [
    ...guests.filter((g) => !isOwnEmail(g.email, ownEmails)).map((g) => g.name ?? ""),
    ...people.map((p) => p.name),
    ...participants,
  ];
  for (const raw of names) {
    const name = raw.trim();
    if (!name || seen.has(name.toLowerCase())) continue;
    seen.add(name.toLowerCase());
    out.push(name);
  }
  return out.slice(0, maxSuggestions);
}
