// Scrolls a list makes of its own accord (a row above the view taking its
// measured height moves the view by as much, so that what is read stays in
// place; a row gone to) are told from the reader's: a follower of the list's
// end stays with it through them.
const own = new WeakMap<Element, number>();

// Scrolls the box to `top`, noted as the list's own scroll.
export function scrollOwn(box: Element, options: ScrollToOptions & { top: number }) {
  own.set(box, options.top);
  box.scrollTo?.(options);
}

// Whether the box is where the list's own last scroll put it (as far as the
// box goes); asked once per scroll event, and forgotten with it.
export function wasOwnScroll(box: Element): boolean {
  const top = own.get(box);
  own.delete(box);
  if (top === undefined) return false;
  const end = Math.max(0, box.scrollHeight - box.clientHeight);
  return Math.abs(box.scrollTop - Math.min(Math.max(top, 0), end)) <= 1;
}
