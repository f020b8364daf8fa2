import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useFollowBottom } from "@/hooks/useFollowBottom";
import { scrollOwn } from "@/lib/ownScroll";

// A growing list in a box of its own, 200 px high, its content 40 px a line
// (jsdom lays nothing out: the box's measures are given here).
function Lines({ count }: { count: number }) {
  const { ref, hasNew, scrollToBottom } = useFollowBottom<HTMLOListElement>(count);
  return (
    <>
      <div data-testid="box" style={{ overflowY: "auto" }} ref={shape}>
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

let lines = 0;
function shape(box: HTMLDivElement | null) {
  if (!box || Object.hasOwn(box, "clientHeight")) return;
  Object.defineProperty(box, "clientHeight", { get: () => 200 });
  Object.defineProperty(box, "scrollHeight", { get: () => lines * 40 });
  let top = 0;
  Object.defineProperty(box, "scrollTop", {
    get: () => top,
    set: (v: number) => {
      top = Math.max(0, Math.min(v, lines * 40 - 200));
    },
  });
  box.scrollTo = ((o: ScrollToOptions) => {
    box.scrollTop = o.top ?? top;
  }) as typeof box.scrollTo;
}

const box = () => screen.getByTestId("box");
const endGap = () => box().scrollHeight - box().scrollTop - box().clientHeight;

describe("following the end of a growing list", () => {
  it.each([
    // The list moves the view up by as much as the lines above it lost
    // when measured: the reader is still at the end once it is made shorter.
    { who: "the list itself", up: () => scrollOwn(box(), { top: box().scrollTop - 500 }), follows: true },
    { who: "the reader", up: () => (box().scrollTop -= 500), follows: false },
  ])("a scroll up by $who", ({ up, follows }) => {
    lines = 300;
    const { rerender } = render(<Lines count={300} />);
    expect(endGap()).toBe(0);
    act(() => {
      up();
      fireEvent.scroll(box());
    });
    const top = box().scrollTop;
    lines = 301;
    rerender(<Lines count={301} />);
    if (follows) {
      expect(endGap()).toBe(0);
      expect(screen.queryByRole("button", { name: "New lines" })).toBeNull();
    } else {
      expect(box().scrollTop).toBe(top);
      expect(screen.getByRole("button", { name: "New lines" })).toBeTruthy();
    }
  });
});
