// Finding typed text in what the page holds (a transcript's lines, the action
// items, a long list of choices). Both sides are compared in one case and one
// Unicode form: a decomposed "dòng" (as some keyboards and pastes give) finds
// the composed one, and "BUDGET" finds "budget".

// The form text is compared in.
export function searchKey(text: string): string {
  return text.toLocaleLowerCase().normalize("NFC");
}

// What is typed, as it is looked for: without the blanks around it.
export function queryKey(typed: string): string {
  return searchKey(typed.trim());
}

// The lines whose text or translation holds the query (as `queryKey` gives
// it), by their number, in order; `keys` are the lines' `lineKey`s.
export function linesFound<L extends { seq: number }>(lines: readonly L[], keys: readonly string[], query: string) {
  if (!query) return [];
  const out: number[] = [];
  lines.forEach((l, i) => {
    if (keys[i].includes(query)) out.push(l.seq);
  });
  return out;
}

export function lineKey(l: { text: string; translated?: string }): string {
  return searchKey(`${l.text}\n${l.translated ?? ""}`);
}

// The part of a line that holds the query, as a found line is announced: its
// text, else its translation.
export function foundText(l: { text: string; translated?: string }, query: string): string {
  if (!l.translated || searchKey(l.text).includes(query)) return l.text;
  return searchKey(l.translated).includes(query) ? l.translated : l.text;
}

export interface Picked<T> {
  shown: T[];
  // How many more hold what is typed.
  more: number;
}

// The choices a field offers for what is typed, from a list in the order the
// user meets them (newest first): with nothing typed, the first `atHand`;
// else those whose text holds what is typed, the first `most` of them.
// `keyOf` gives a choice's text as `searchKey` gives it.
export function pickChoices<T>(
  choices: readonly T[],
  keyOf: (c: T) => string,
  typed: string,
  atHand = 5,
  most = 50,
): Picked<T> {
  const q = queryKey(typed);
  if (!q) return { shown: choices.slice(0, atHand), more: Math.max(0, choices.length - atHand) };
  const shown: T[] = [];
  let more = 0;
  for (const c of choices) {
    if (!keyOf(c).includes(q)) continue;
    if (shown.length < most) shown.push(c);
    else more++;
  }
  return { shown, more };
}
