// Meetings this page is ending: the end answers once the engine has drained,
// and the meeting read then (with the stretches the drain wrote) is the one
// the page goes on with. Meanwhile the meeting already reads as ended, which
// the frame must not take for an end made elsewhere.
const ending = new Set<string>();

export function markEndingHere(id: string): () => void {
  ending.add(id);
  return () => ending.delete(id);
}

export function isEndingHere(id: string): boolean {
  return ending.has(id);
}
