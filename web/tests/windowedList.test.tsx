import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useWindowedList } from "@/hooks/useWindowedList";

// A list of `count` rows of 2,000 px in a box of its own that scrolls.
// Without layout (jsdom) the box passes for 100,000 px high: 50 rows.
function Rows({ count }: { count: number }) {
  const { attach, rows, style, rowProps, onFocus } = useWindowedList<HTMLOListElement>({
    count,
    estimateSize: () => rowHeight,
  });
  return (
    <div data-testid="box" style={{ overflowY: "auto", height: 400 }}>
      <ol ref={attach} style={style} onFocus={onFocus}>
        {rows.map((row) => (
          <li key={row.key} {...rowProps(row)} tabIndex={-1} data-testid={`row-${row.index}`}>
            Row {row.index}
          </li>
        ))}
      </ol>
    </div>
  );
}

const count = 600;
const rowHeight = 2000;
const scrollBox = (top: number) =>
  act(() => {
    const box = screen.getByTestId("box");
    box.scrollTop = top;
    fireEvent.scroll(box);
  });

describe("a windowed list", () => {
  it.each([
    { name: "below the rows drawn, scrolled back to the top", row: count - 3, from: count * rowHeight, to: 0 },
    { name: "above the rows drawn, scrolled to the end", row: 3, from: 0, to: count * rowHeight },
  ])("keeps the row holding the focus drawn and focused: $name", ({ row, from, to }) => {
    render(<Rows count={count} />);
    scrollBox(from);
    const focused = screen.getByTestId(`row-${row}`);
    act(() => focused.focus());
    scrollBox(to);
    // The rows in view are drawn, and so is the focused one, far from them.
    const far = to === 0 ? count - 100 : 100;
    expect(screen.queryByTestId(`row-${far}`)).toBeNull();
    screen.getByTestId(`row-${to === 0 ? 0 : count - 1}`);
    expect(screen.getByTestId(`row-${row}`)).toBe(focused);
    expect(document.activeElement).toBe(focused);
  });
});
