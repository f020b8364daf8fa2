// A long list drawn as what its scroll box shows and a margin: the rows are
// measured as they are drawn, and the space of the others is kept above and
// below them (the list is as high as all its rows, each drawn row placed
// where it belongs), so the box scrolls as if every row were there. The list scrolls with the box it sits in (the page's
// page, or a box of its own) and may have other content above it. The
// row holding the focus stays drawn, wherever it is scrolled to.
import {
  measureElement,
  observeElementOffset,
  observeElementRect,
  observeWindowOffset,
  observeWindowRect,
  useVirtualizer,
  windowScroll,
  type VirtualItem,
  type Virtualizer,
} from "@tanstack/react-virtual";
import { type CSSProperties, type FocusEvent, useCallback, useLayoutEffect, useRef, useState } from "react";
import { scrollOwn } from "@/lib/ownScroll";
import { scrollParent } from "@/lib/scrollParent";

// A page without layout (jsdom) measures every box as 0 high; it is taken as
// a box this high, so that such a page draws the rows a test looks for, and
// each row as high as its estimate.
const noLayoutHeight = 100_000;
const noLayout = () => document.body.getBoundingClientRect().height === 0;

type Scroller = Element | Window;
// The page itself passes for an element: the functions below tell them apart.
type Instance = Virtualizer<Element, Element>;
const isWindow = (instance: Instance) => (instance.scrollElement as Scroller | null) === window;

const observeRect = (instance: Instance, cb: (rect: { width: number; height: number }) => void) => {
  const seen = (rect: { width: number; height: number }) =>
    cb(rect.height > 0 && !noLayout() ? rect : { width: rect.width, height: noLayoutHeight });
  if (isWindow(instance)) return observeWindowRect(instance as unknown as Virtualizer<Window, Element>, seen);
  return observeElementRect(instance, seen);
};
// A list in a box of its own starts from where the box is scrolled when the
// list finds it: the box may have been scrolled before (a follower of the end
// scrolls it as soon as the lines are there), and the list, which would
// otherwise take itself to be at the top, would scroll the box back there. A
// list on the page itself starts at the page's top.
const observeOffset = (instance: Instance, cb: (offset: number, isScrolling: boolean) => void) => {
  if (isWindow(instance)) return observeWindowOffset(instance as unknown as Virtualizer<Window, Element>, cb);
  if (instance.scrollElement) cb(instance.scrollElement.scrollTop, false);
  return observeElementOffset(instance, cb);
};
const measureRow = (el: Element, entry: ResizeObserverEntry | undefined, instance: Instance) => {
  const size = measureElement(el, entry, instance);
  return size === 0 && noLayout() ? instance.options.estimateSize(instance.indexFromElement(el)) : size;
};
// A box of its own is scrolled as the list's own scroll, which a follower of
// the end does not take for the reader's.
const scrollTo = (offset: number, options: { adjustments?: number; behavior?: ScrollBehavior }, instance: Instance) => {
  if (isWindow(instance)) return windowScroll(offset, options, instance as unknown as Virtualizer<Window, Element>);
  const box = instance.scrollElement;
  if (box) scrollOwn(box, { top: offset + (options.adjustments ?? 0), behavior: options.behavior });
};

// The box a list scrolls with: the nearest ancestor that scrolls and is held
// to a height of its own; else the page itself (an ancestor that lets its
// content set its height, as the page's main area does, never scrolls).
function scrollerOf(el: HTMLElement): Scroller {
  for (let box = scrollParent(el); box; box = scrollParent(box)) {
    if (box.clientHeight < box.scrollHeight || box.clientHeight < window.innerHeight) return box;
  }
  return window;
}

export interface RowProps {
  ref: (el: Element | null) => void;
  "data-index": number;
  style: CSSProperties;
}

export interface WindowedList<L extends HTMLElement> {
  // The list element (its scroll box and its place in it are found from it).
  attach: (el: L | null) => void;
  // The list's scroll box is known: scrolling to a row can start.
  ready: boolean;
  virtualizer: Virtualizer<Element, Element>;
  // The rows to draw, in order (`index`, `key`).
  rows: VirtualItem[];
  // The list's own style: as high as all its rows.
  style: CSSProperties;
  // A drawn row's style: its place in the list.
  rowStyle: (row: VirtualItem) => CSSProperties;
  // What a drawn row's element takes: its measure, index and place.
  rowProps: (row: VirtualItem) => RowProps;
  // Keeps the row holding the focus drawn; put on the list.
  onFocus: (e: FocusEvent) => void;
}

export function useWindowedList<L extends HTMLElement>(opts: {
  count: number;
  estimateSize: (index: number) => number;
  getItemKey?: (index: number) => string | number;
  // Space between rows, in pixels (instead of margins, which are not measured).
  gap?: number;
  // Space above a row of its own, in pixels, as a part of the row (where rows
  // are not all as far apart); added to its estimate.
  spaceAbove?: (index: number) => number;
  overscan?: number;
}): WindowedList<L> {
  const [list, setList] = useState<L | null>(null);
  const [box, setBox] = useState<Scroller | null>(null);
  const [margin, setMargin] = useState(0);
  const focused = useRef<number | null>(null);
  const { spaceAbove } = opts;

  // Where the list starts in its box, found again when the box's content
  // changes size (a notice above the list, a window made narrower).
  useLayoutEffect(() => {
    const el = list;
    if (!el) return;
    const scroller = scrollerOf(el);
    setBox(scroller);
    const place = () => {
      const top =
        scroller === window
          ? el.getBoundingClientRect().top + window.scrollY
          : el.getBoundingClientRect().top -
            (scroller as Element).getBoundingClientRect().top +
            (scroller as Element).scrollTop;
      setMargin(Math.max(0, Math.round(top)));
    };
    place();
    if (typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(place);
    const content = scroller === window ? document.body : (scroller as Element);
    observer.observe(content);
    for (const child of content.children) observer.observe(child);
    return () => observer.disconnect();
  }, [list]);

  // The virtualizer hands out functions whose results change while they stay
  // the same functions: nothing here memoizes on them.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer<Element, Element>({
    count: opts.count,
    getScrollElement: () => box as Element | null,
    estimateSize: spaceAbove ? (i) => spaceAbove(i) + opts.estimateSize(i) : opts.estimateSize,
    getItemKey: opts.getItemKey,
    gap: opts.gap ?? 0,
    overscan: opts.overscan ?? 8,
    scrollMargin: margin,
    observeElementRect: observeRect,
    observeElementOffset: observeOffset,
    measureElement: measureRow,
    scrollToFn: scrollTo,
    // Until the box is measured, as high as the window.
    initialRect: { width: 0, height: window.innerHeight },
    rangeExtractor: (range) => {
      const out: number[] = [];
      const f = focused.current;
      if (f !== null && f < range.count && f < range.startIndex - range.overscan) out.push(f);
      const from = Math.max(0, range.startIndex - range.overscan);
      const to = Math.min(range.count - 1, range.endIndex + range.overscan);
      for (let i = from; i <= to; i++) out.push(i);
      if (f !== null && f < range.count && f > to) out.push(f);
      return out;
    },
  });

  const onFocus = useCallback((e: FocusEvent) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>("[data-index]");
    focused.current = row ? Number(row.dataset.index) : null;
  }, []);

  const total = virtualizer.getTotalSize();
  const rowStyleOf = (row: VirtualItem): CSSProperties => ({
    position: "absolute",
    top: 0,
    left: 0,
    width: "100%",
    transform: `translateY(${row.start - margin}px)`,
    ...(spaceAbove && { paddingTop: spaceAbove(row.index) }),
  });
  return {
    attach: setList,
    ready: box !== null,
    virtualizer,
    rows: virtualizer.getVirtualItems(),
    style: { position: "relative", height: total },
    rowProps: (row) => ({
      ref: virtualizer.measureElement,
      "data-index": row.index,
      style: rowStyleOf(row),
    }),
    rowStyle: rowStyleOf,
    onFocus,
  };
}
