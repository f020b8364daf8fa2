import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MeetingOrganizeRow, tagProblem } from "@/components/MeetingOrganizeRow";
import { comboEntries, ProjectCombobox } from "@/components/ProjectCombobox";
import { ProjectPicker } from "@/components/ProjectPicker";
import { projectColor } from "@/lib/projects";
import type { ProjectChoice } from "@/lib/meetingList";
import type { Project, TagChange } from "@/lib/types";
import { installFakeApi } from "./fake-api";

afterEach(() => {
  vi.unstubAllGlobals();
});

const projects: Project[] = [
  { name: "Apollo", meetings: 2 },
  { name: "Apollo Two", meetings: 1 },
  { name: "Zeta", meetings: 1 },
];

describe("project combobox entries", () => {
  const cases: { query: string; want: string[] }[] = [
    { query: "", want: ["none", "Apollo", "Apollo Two", "Zeta", "new"] },
    { query: " apollo ", want: ["Apollo", "Apollo Two"] },
    { query: "apollo  t", want: ["Apollo Two", "create:apollo t"] },
    { query: "Mars", want: ["create:Mars"] },
  ];
  it.each(cases)("'$query'", (c) => {
    const names = comboEntries(c.query, projects).map((e) =>
      e.kind === "project" ? e.name : e.kind === "create" ? `create:${e.name}` : e.kind,
    );
    expect(names).toEqual(c.want);
  });

  it("keys move the highlight with wrap-around and Enter chooses", async () => {
    const chosen: string[] = [];
    const user = userEvent.setup();
    render(
      <ProjectCombobox
        value="Zeta"
        projects={projects}
        onChange={(n) => chosen.push(n)}
        saving={false}
        labelledBy="x"
      />,
    );
    await user.click(screen.getByRole("button"));
    const box = await screen.findByRole("combobox");
    await user.click(box);
    // Opens on the current project (index 3: "none" comes first).
    expect(screen.getByRole("option", { selected: true }).textContent).toContain("Zeta");
    await user.keyboard("{ArrowDown}{ArrowDown}");
    expect(screen.getByRole("option", { selected: true }).textContent).toBe("No project");
    await user.keyboard("{ArrowUp}{Home}{ArrowDown}");
    expect(screen.getByRole("option", { selected: true }).textContent).toBe("Apollo");
    await user.keyboard("{End}{ArrowUp}{Enter}");
    expect(chosen).toEqual(["Zeta"]);
  });

  it("New project keeps the list open and asks for a name; typing then Enter creates it", async () => {
    const chosen: string[] = [];
    const user = userEvent.setup();
    render(
      <ProjectCombobox value="" projects={projects} onChange={(n) => chosen.push(n)} saving={false} labelledBy="x" />,
    );
    await user.click(screen.getByRole("button"));
    await user.click(await screen.findByRole("option", { name: /New project/ }));
    screen.getByText("Type the new project’s name.");
    await user.type(screen.getByRole("combobox"), "Mars{Enter}");
    expect(chosen).toEqual(["Mars"]);
  });
});

describe("tag rules", () => {
  it.each([
    ["Project: X", "projectHint"],
    ["PROJECT:x", "projectHint"],
    ["Finance", "duplicateTag"],
    ["projects", null],
    ["budget", null],
  ] as const)("%s", (text, want) => {
    expect(tagProblem(text, ["finance"])).toBe(want);
  });
});

describe("tag editor", () => {
  it("tells how to add a typed tag, and Enter adds it", async () => {
    installFakeApi({ "GET /api/meetings": [], "GET /api/projects": [] });
    const saved: TagChange[] = [];
    render(
      <MeetingOrganizeRow
        tags={["project:Apollo"]}
        save={async (change) => {
          saved.push(change);
        }}
      />,
    );
    const user = userEvent.setup();
    const field = screen.getByLabelText("Add tag");
    expect(screen.queryByText(/to add\./)).toBeNull();
    await user.type(field, "budget");
    expect(field.getAttribute("aria-describedby")).toBe("organize-tag-hint");
    expect(document.getElementById("organize-tag-hint")?.textContent).toBe("Press Enter to add.");
    expect(document.querySelector("#organize-tag-hint kbd")?.textContent).toBe("Enter");
    await user.keyboard("{Enter}");
    expect(saved).toEqual([{ add_tags: ["budget"] }]);
  });
});

describe("project picker", () => {
  it("lists each project with its dot and New project with a plus; choosing it moves to the name field", async () => {
    const chosen: ProjectChoice[] = [];
    function Form() {
      const [value, setValue] = useState<ProjectChoice>({ name: "", isNew: false });
      return (
        <ProjectPicker
          id="p"
          value={value}
          onChange={(c) => {
            chosen.push(c);
            setValue(c);
          }}
          projects={projects}
        />
      );
    }
    const user = userEvent.setup();
    render(<Form />);
    await user.click(screen.getByRole("combobox", { name: "Project" }));
    const options = await screen.findAllByRole("option");
    expect(options.map((o) => o.textContent)).toEqual(["No project", "Apollo", "Apollo Two", "Zeta", "New project…"]);
    for (const [i, p] of projects.entries()) {
      const dot = options[i + 1].querySelector("span[aria-hidden='true'].rounded-full");
      expect(dot?.className).toContain(projectColor(p.name).split(" ")[0]);
    }
    expect(options[0].querySelector("svg:not(.lucide-check)")).toBeNull();
    expect(options[4].querySelector("svg.lucide-plus")).not.toBeNull();
    await user.click(options[4]);
    expect(chosen).toEqual([{ name: "", isNew: true }]);
    await vi.waitFor(() => expect(document.activeElement?.id).toBe("p-name"));
  });
});
