// The box that scrolls an element: the nearest ancestor that scrolls its
// overflow (a scroll area's viewport included), or null.
export function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    if (p.hasAttribute("data-radix-scroll-area-viewport")) return p;
    const o = getComputedStyle(p).overflowY;
    if (o === "auto" || o === "scroll" || o === "overlay") return p;
  }
  return null;
}
