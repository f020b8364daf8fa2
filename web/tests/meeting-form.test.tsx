import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { TranslationFields, type TranslationChoice } from "@/components/MeetingFormFields";

function Form({ start }: { start: TranslationChoice }) {
  const [value, setValue] = useState(start);
  return <TranslationFields idPrefix="f" value={value} onChange={setValue} />;
}

// The choices a select offers: its options a person can pick.
const offered = (id: string) =>
  [...(document.getElementById(id) as HTMLSelectElement).options]
    .filter((o) => !o.disabled && !o.hidden)
    .map((o) => o.value);

describe("translation fields", () => {
  it.each([
    { name: "one-way offers detect and no translation", twoWay: false, empty: true },
    { name: "two-way offers only languages", twoWay: true, empty: false },
  ])("$name", ({ twoWay, empty }) => {
    render(<Form start={{ lang: "", target: "", twoWay }} />);
    for (const id of ["f-lang", "f-translate-to"]) {
      const choices = offered(id);
      expect(choices.includes(""), id).toBe(empty);
      expect(choices.filter((c) => c !== "")).toHaveLength(22);
      expect(screen.queryByText("—")).toBeNull();
    }
  });

  it("turning two-way on keeps no language chosen until one is picked", async () => {
    const user = userEvent.setup();
    render(<Form start={{ lang: "", target: "", twoWay: false }} />);
    await user.click(screen.getByRole("checkbox", { name: "Two-way conversation" }));
    const first = document.getElementById("f-lang") as HTMLSelectElement;
    expect(first.value).toBe("");
    expect(offered("f-lang")).not.toContain("");
    await user.selectOptions(first, "vi");
    expect(first.value).toBe("vi");
    expect([...first.options].some((o) => o.value === "")).toBe(false);
  });
});
