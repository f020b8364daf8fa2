import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { type Choice, ChoiceGroup } from "@/components/ui/choice-group";

type Shade = "light" | "dark" | "dim" | "system";

const shades: readonly Choice<Shade>[] = [
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
  { value: "dim", label: "Dim", disabled: true, reason: "Not on this screen" },
  { value: "system", label: "System" },
];

function Harness({ start }: { start: Shade }) {
  const [value, setValue] = useState(start);
  return (
    <>
      <ChoiceGroup<Shade> id="shade" label="Shade" value={value} options={shades} onChange={setValue} />
      <output data-testid="chosen">{value}</output>
      <button type="button">After</button>
    </>
  );
}

const radio = (name: string) => screen.getByRole("radio", { name });

describe("choice group by keyboard", () => {
  it.each<[string, Shade, string, string]>([
    ["right moves on", "light", "ArrowRight", "Dark"],
    ["down moves on", "light", "ArrowDown", "Dark"],
    ["left moves back", "dark", "ArrowLeft", "Light"],
    ["up moves back", "dark", "ArrowUp", "Light"],
    ["a disabled choice is passed over", "dark", "ArrowRight", "System"],
    ["the last wraps to the first", "system", "ArrowRight", "Light"],
    ["the first wraps to the last", "light", "ArrowLeft", "System"],
    ["Home goes to the first", "system", "Home", "Light"],
    ["End goes to the last", "light", "End", "System"],
  ])("%s, makes the choice it lands on, and Tab leaves with it", async (_name, start, key, want) => {
    const user = userEvent.setup();
    render(<Harness start={start} />);
    // Only the chosen one is in the Tab order.
    await user.tab();
    const from = screen.getAllByRole("radio").find((r) => r.getAttribute("aria-checked") === "true");
    expect(document.activeElement).toBe(from);
    // Held as a person holds it: the focus moves, and what it lands on is chosen.
    await user.keyboard(`{${key}>}`);
    await waitFor(() => expect(radio(want).getAttribute("aria-checked")).toBe("true"));
    await user.keyboard(`{/${key}}`);
    expect(document.activeElement).toBe(radio(want));
    expect(screen.getAllByRole("radio").filter((r) => r.getAttribute("aria-checked") === "true")).toHaveLength(1);
    expect(screen.getAllByRole("radio").filter((r) => r.tabIndex === 0)).toEqual([radio(want)]);
    await user.tab();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "After" }));
    expect(screen.getByTestId("chosen").textContent).toBe(want.toLowerCase());
    // Back into the group lands on the new choice.
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(radio(want));
  });

  it("is one radio group named by its label, with the reason of a disabled choice", () => {
    render(<Harness start="light" />);
    const group = screen.getByRole("radiogroup", { name: "Shade" });
    expect(group.id).toBe("shade");
    expect(radio("Dim").hasAttribute("disabled")).toBe(true);
    expect(radio("Dim")).toHaveProperty("title", "Not on this screen");
    const described = radio("Dim").getAttribute("aria-describedby") ?? "";
    expect(document.getElementById(described)?.textContent).toBe("Not on this screen");
  });
});
