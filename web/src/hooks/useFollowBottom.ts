// Keeps a growing list scrolled to its end while the reader is there; a
// reader who scrolled up keeps their place and is offered "New lines". The
// list may be drawn again in another element (the live view's list gives way
// to the compact overlay's and comes back): a reader who was at the end finds
// the new element at its end too.
import { useCallback, useLayoutEffect, useRef, useState } from "react";
import { wasOwnScroll } from "@/lib/ownScroll";
import { scrollParent } from "@/lib/scrollParent";

const reach = 32;

export function useFollowBottom<T extends HTMLElement>(length: number) {
  const [list, setList] = useState<T | null>(null);
  const atBottom = useRef(true);
  const shown = useRef(0);
  const [hasNew, setHasNew] = useState(false);
  // Where the box was when last looked at (a scroll seen, or the box put at
  // the end here), and how high it was then.
  const seen = useRef({ top: 0, height: 0 });

  // Puts the box at the end of the lines, as seen.
  const toEnd = useCallback((box: HTMLElement) => {
    box.scrollTop = box.scrollHeight;
    seen.current = { top: box.scrollTop, height: box.clientHeight };
  }, []);

  const scrollToBottom = useCallback(() => {
    const box = scrollParent(list);
    if (box) toEnd(box);
    atBottom.current = true;
    setHasNew(false);
  }, [list, toEnd]);

  useLayoutEffect(() => {
    const box = scrollParent(list);
    if (!box || !list) return;
    // A list drawn anew while the reader follows the end starts there.
    seen.current = { top: box.scrollTop, height: box.clientHeight };
    if (atBottom.current) toEnd(box);
    // The reader leaves the end by scrolling up from it: lines growing below
    // a reader at the end (a line laid out taller once measured) leave them
    // there, to be taken to the new end, and so does the list's own scroll
    // as lines above take their measured height (the list, not yet made
    // shorter, then ends below the view; made so, it is seen to resize).
    // Nor do the browser's own scrolls: lines made shorter clamp the top to
    // the new end (seen to resize, the box is put there, and the scroll told
    // after is no longer one up), and a box made smaller or larger (a window
    // resized) keeps or clamps its top. A scroll told once the box has
    // another height is not the reader's: a busy browser may tell the clamp
    // only after the window was made smaller too, when the top no longer
    // reaches the end.
    const measure = () => {
      const own = wasOwnScroll(box);
      const was = seen.current;
      seen.current = { top: box.scrollTop, height: box.clientHeight };
      if (box.scrollHeight - box.scrollTop - box.clientHeight <= reach) atBottom.current = true;
      else if (box.scrollTop < was.top && !own && box.clientHeight === was.height) atBottom.current = false;
      if (atBottom.current) setHasNew(false);
    };
    box.addEventListener("scroll", measure, { passive: true });
    // A reader at the end stays there when the box shrinks (a window made
    // smaller) or the lines grow without a new one: a larger text size, or
    // lines laid out lazily taking their real height once the browser reaches
    // them, which it does only after the first scroll to the end.
    const resized =
      typeof ResizeObserver === "function"
        ? new ResizeObserver(() => {
            if (atBottom.current) toEnd(box);
          })
        : null;
    resized?.observe(box);
    resized?.observe(list);
    return () => {
      box.removeEventListener("scroll", measure);
      resized?.disconnect();
    };
  }, [list, toEnd]);

  useLayoutEffect(() => {
    const before = shown.current;
    shown.current = length;
    if (length === 0) {
      atBottom.current = true;
      return;
    }
    if (length <= before) return;
    if (before === 0 || atBottom.current) scrollToBottom();
    else setHasNew(true);
  }, [length, scrollToBottom]);

  // An emptied list has nothing new.
  const isAtBottom = useCallback(() => atBottom.current, []);
  return { ref: setList, hasNew: hasNew && length > 0, scrollToBottom, isAtBottom };
}
