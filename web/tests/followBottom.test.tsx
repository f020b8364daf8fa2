import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFollowBottom } from "@/hooks/useFollowBottom";
import { scrollOwn } from "@/lib/ownScroll";

// A scroll box laid out by hand (jsdom lays nothing out): the lines' height
// and the box's are set by the test, the top is clamped as a browser does,
// and the scroll events and resize observations are told when the test says,
// in the order a busy browser may tell them.
class Layout {
  content = 0;
  view = 0;
  private at = 0;
  scrolled = false;
  constructor(readonly box: HTMLElement) {
    Object.defineProperty(box, "scrollHeight", { get: () => Math.max(this.content, this.view) });
    Object.defineProperty(box, "clientHeight", { get: () => this.view });
    Object.defineProperty(box, "scrollTop", {
      get: () => this.at,
      set: (v: number) => this.moveTo(v),
    });
    box.scrollTo = ((o: ScrollToOptions) => this.moveTo(o.top ?? this.at)) as typeof box.scrollTo;
  }
  get top() {
    return this.at;
  }
  get fromEnd() {
    return this.content - this.view - this.at;
  }
  // Moves the top; the scroll is told later, by `tellScroll`.
  moveTo(top: number) {
    const next = Math.max(0, Math.min(top, this.content - this.view));
    if (next !== this.at) this.scrolled = true;
    this.at = next;
  }
  // The lines' height or the box's changes; a top past the new end is clamped.
  resize(size: { content?: number; view?: number }) {
    this.content = size.content ?? this.content;
    this.view = size.view ?? this.view;
    this.moveTo(this.at);
  }
  tellScroll() {
    if (!this.scrolled) return;
    this.scrolled = false;
    fireEvent.scroll(this.box);
  }
}

const observers: ResizeObserverCallback[] = [];
class FakeResizeObserver {
  constructor(cb: ResizeObserverCallback) {
    observers.push(cb);
  }
  observe() {}
  unobserve() {}
  disconnect() {}
}
const tellResize = () =>
  act(() => {
    for (const cb of observers) cb([], {} as ResizeObserver);
  });

function Lines({ count }: { count: number }) {
  const { ref, hasNew, scrollToBottom } = useFollowBottom<HTMLOListElement>(count);
  return (
    <>
      <div data-testid="box" style={{ overflowY: "auto" }}>
        <ol ref={ref}>
          {Array.from({ length: count }, (_, i) => (
            <li key={i}>Line {i + 1}</li>
          ))}
        </ol>
      </div>
      {hasNew && <button onClick={scrollToBottom}>New lines</button>}
    </>
  );
}

// 300 lines, estimated 15,000 px high before they are measured, in a box 727
// px high that follows their end.
function openAtTheEnd() {
  let layout: Layout | null = null;
  const { rerender } = render(<Lines count={0} />);
  layout = new Layout(screen.getByTestId("box"));
  layout.resize({ content: 15_000, view: 727 });
  rerender(<Lines count={300} />);
  layout.tellScroll();
  expect(layout.fromEnd).toBe(0);
  return { layout, more: (count: number) => rerender(<Lines count={count} />) };
}

describe("following the end of a growing list", () => {
  beforeEach(() => {
    observers.length = 0;
    vi.stubGlobal("ResizeObserver", FakeResizeObserver);
  });
  afterEach(() => vi.unstubAllGlobals());

  // What happens after the box opened at the end; whether the box follows a
  // new line then.
  const cases: { name: string; meanwhile: (l: Layout) => void; follows: boolean }[] = [
    {
      name: "the lines take their measured height, told at once",
      meanwhile: (l) => {
        l.resize({ content: 12_888 });
        l.tellScroll();
        tellResize();
      },
      follows: true,
    },
    {
      // The scroll of the clamp is told in the next frame, after the window was made smaller.
      name: "the lines take their measured height, and the scroll is told after the window is made smaller",
      meanwhile: (l) => {
        l.resize({ content: 12_888 });
        tellResize();
        l.resize({ view: 227 });
        l.tellScroll();
        tellResize();
      },
      follows: true,
    },
    {
      name: "the lines take their measured height and the window is made smaller before either is told",
      meanwhile: (l) => {
        l.resize({ content: 12_888 });
        l.resize({ view: 227 });
        l.tellScroll();
        tellResize();
      },
      follows: true,
    },
    {
      // The list moves the view up by as much as the lines above it lost
      // when measured: the reader is still at the end once it is made shorter.
      name: "the list scrolls up of its own",
      meanwhile: (l) => {
        scrollOwn(l.box, { top: l.top - 500 });
        l.tellScroll();
        l.resize({ content: l.content - 500 });
        tellResize();
      },
      follows: true,
    },
    {
      name: "the reader scrolls up",
      meanwhile: (l) => {
        l.resize({ content: 12_888 });
        l.tellScroll();
        tellResize();
        l.moveTo(l.top - 400);
        l.tellScroll();
      },
      follows: false,
    },
    {
      name: "the reader scrolls up in a window made smaller",
      meanwhile: (l) => {
        l.resize({ content: 12_888, view: 227 });
        l.tellScroll();
        tellResize();
        l.moveTo(l.top - 400);
        l.tellScroll();
      },
      follows: false,
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const { layout, more } = openAtTheEnd();
      c.meanwhile(layout);
      const before = layout.top;
      layout.resize({ content: layout.content + 29 });
      more(301);
      layout.tellScroll();
      tellResize();
      if (c.follows) {
        expect(layout.fromEnd).toBe(0);
        expect(screen.queryByRole("button", { name: "New lines" })).toBeNull();
      } else {
        expect(layout.top).toBe(before);
        expect(screen.getByRole("button", { name: "New lines" })).toBeTruthy();
      }
    });
  }
});
