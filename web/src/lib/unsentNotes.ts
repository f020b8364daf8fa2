// Notes typed in a meeting's live view and not yet added, kept by meeting
// outside any view: the text outlives the live view (another page opened, the
// meeting ended in the tray, by a shortcut, in another window or by an
// assistant), so the meeting's page can offer to add it instead of dropping it.
const drafts = new Map<string, string>();
const listeners = new Set<() => void>();

function changed() {
  listeners.forEach((l) => l());
}

export function unsentNote(id: string): string {
  return drafts.get(id) ?? "";
}

// Keeps the text typed for a meeting; a blank text keeps nothing.
export function keepUnsentNote(id: string, text: string): void {
  const was = drafts.get(id) ?? "";
  if (text.trim()) drafts.set(id, text);
  else drafts.delete(id);
  if ((drafts.get(id) ?? "") !== was) changed();
}

// Forgets a meeting's text once it was added, but only when it is still the
// text that was sent: what was typed meanwhile stays.
export function dropUnsentNote(id: string, sent?: string): void {
  const text = drafts.get(id);
  if (text === undefined) return;
  if (sent !== undefined && text.trim() !== sent.trim()) return;
  drafts.delete(id);
  changed();
}

export function subscribeUnsentNotes(cb: () => void): () => void {
  listeners.add(cb);
  return () => listeners.delete(cb);
}

// For tests: forget every kept text.
export function resetUnsentNotesForTests(): void {
  drafts.clear();
  changed();
}
