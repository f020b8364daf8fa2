// Keeps a growing list scrolled to its end while the reader is there; a
// reader who scrolled up keeps their place and is offered "New lines".
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { scrollParent } from "@/lib/scrollParent";

const reach = 32;

export function useFollowBottom<T extends HTMLElement>(length: number) {
  const ref = useRef<T | null>(null);
  const atBottom = useRef(true);
  const shown = useRef(0);
  const [hasNew, setHasNew] = useState(false);

  const scrollToBottom = useCallback(() => {
    const box = scrollParent(ref.current);
    if (box) box.scrollTop = box.scrollHeight;
    atBottom.current = true;
    setHasNew(false);
  }, []);

  useEffect(() => {
    const box = scrollParent(ref.current);
    if (!box) return;
    const measure = () => {
      atBottom.current = box.scrollHeight - box.scrollTop - box.clientHeight <= reach;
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
            if (atBottom.current) box.scrollTop = box.scrollHeight;
          })
        : null;
    resized?.observe(box);
    if (ref.current) resized?.observe(ref.current);
    return () => {
      box.removeEventListener("scroll", measure);
      resized?.disconnect();
    };
  }, []);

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
  return { ref, hasNew: hasNew && length > 0, scrollToBottom, isAtBottom };
}
