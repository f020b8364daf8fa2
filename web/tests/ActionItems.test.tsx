import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ActionItemRef, Meeting } from "@/lib/types";
import { ActionItems } from "@/views/ActionItems";
import { deferred, fail, installFakeApi, type FakeRequest } from "./fake-api";

afterEach(() => {
  vi.unstubAllGlobals();
});

const rows: ActionItemRef[] = [
  { text: "Send the budget", meeting_id: "m1", meeting_title: "Weekly", index: 0, owner: "Lan" },
  { text: "Book the room", meeting_id: "m1", meeting_title: "Weekly", index: 1 },
  { text: "Write notes", meeting_id: "m2", meeting_title: "Review", index: 0, status: "done" },
];

const meeting: Meeting = {
  id: "m1",
  title: "Weekly",
  started_at: "2026-03-01T09:00:00Z",
  ended_at: "2026-03-01T10:00:00Z",
};

function ticked(name: string): boolean {
  return screen.getByRole<HTMLInputElement>("checkbox", { name }).checked;
}

describe("action items page", () => {
  it("ticking two rows sends two updates; a failure restores only its own row", async () => {
    const answers = [deferred<unknown>(), deferred<unknown>()];
    const fake = installFakeApi({
      "GET /api/action-items": rows,
      "GET /api/projects": [],
      "PATCH /api/meetings/:id/action-items/:index": (req: FakeRequest) =>
        answers[Number(req.params.index)].promise.then(
          () => meeting,
          () => fail(500, { error: "disk full" }),
        ),
    });
    const user = userEvent.setup();
    render(<ActionItems onOpenMeeting={() => {}} />);
    await user.click(await screen.findByRole("checkbox", { name: "Send the budget" }));
    await user.click(screen.getByRole("checkbox", { name: "Book the room" }));
    expect(ticked("Send the budget")).toBe(true);
    expect(ticked("Book the room")).toBe(true);
    const sent = fake.callsTo("PATCH /api/meetings/:id/action-items/:index");
    expect(sent.map((c) => [c.params.index, c.body])).toEqual([
      ["0", { status: "done" }],
      ["1", { status: "done" }],
    ]);
    answers[1].resolve(null);
    answers[0].reject(new Error("x"));
    await screen.findByText("Couldn’t mark this done: disk full. Try again.");
    expect(ticked("Send the budget")).toBe(false);
    expect(ticked("Book the room")).toBe(true);
  });

  it("reopening a done item that fails ticks it again with the reopen error", async () => {
    installFakeApi({
      "GET /api/action-items": rows,
      "GET /api/projects": [],
      "PATCH /api/meetings/:id/action-items/:index": fail(404, { error: "gone", code: "action_item_not_found" }),
    });
    const user = userEvent.setup();
    render(<ActionItems onOpenMeeting={() => {}} />);
    await user.click(await screen.findByRole("checkbox", { name: "Write notes" }));
    await screen.findByText(/Couldn’t reopen this:/);
    expect(ticked("Write notes")).toBe(true);
  });

  it("opens a meeting by reading it, and says so when it is gone", async () => {
    const fake = installFakeApi({
      "GET /api/action-items": rows,
      "GET /api/projects": [],
      "GET /api/meetings/:id": (req) => (req.params.id === "m1" ? meeting : fail(404, { error: "meeting not found" })),
    });
    const opened: Meeting[] = [];
    const user = userEvent.setup();
    render(<ActionItems onOpenMeeting={(m) => opened.push(m)} />);
    const row = async (n: number) => within((await screen.findAllByTestId("action-row"))[n]);
    await user.click((await row(0)).getByRole("button", { name: "Weekly" }));
    await waitFor(() => expect(opened).toEqual([meeting]));
    await user.click((await row(2)).getByRole("button", { name: "Review" }));
    await screen.findByText("Couldn’t open “Review”: meeting not found. It may have been deleted.");
    expect(fake.callsTo("GET /api/meetings/:id").map((c) => c.params.id)).toEqual(["m1", "m2"]);
  });

  it("filters by chip, shows no matches, and clears", async () => {
    installFakeApi({ "GET /api/action-items": rows, "GET /api/projects": [] });
    const user = userEvent.setup();
    render(<ActionItems onOpenMeeting={() => {}} />);
    const owners = await screen.findByRole("group", { name: "Owner" });
    await user.click(within(owners).getByRole("button", { name: "Lan" }));
    expect(screen.queryByRole("checkbox", { name: "Book the room" })).toBeNull();
    const meetings = screen.getByRole("group", { name: "Meeting" });
    await user.click(within(meetings).getByRole("button", { name: "Review" }));
    screen.getByText("No action items match these filters.");
    await user.click(screen.getAllByRole("button", { name: "Clear filters" })[0]);
    expect(screen.getAllByRole("checkbox")).toHaveLength(3);
  });

  describe("on a year's worth of meetings", () => {
    // 12 meetings, newest first as the service lists them, one item each; 8 owners.
    const many: ActionItemRef[] = Array.from({ length: 12 }, (_, i) => ({
      text: i === 4 ? "Gửi bản ghi d\u00f2ng ba" : `Item of meeting ${12 - i}`,
      meeting_id: `m${12 - i}`,
      meeting_title: `Meeting ${12 - i}`,
      index: 0,
      owner: `Owner ${i % 8}`,
    }));
    const options = (list: HTMLElement) =>
      within(list)
        .getAllByRole("option")
        .map((o) => o.textContent);

    it("offers a field for the meeting instead of a chip per title, with the most recent at hand, finding the rest as one types", async () => {
      installFakeApi({ "GET /api/action-items": many, "GET /api/projects": [] });
      const user = userEvent.setup();
      render(<ActionItems onOpenMeeting={() => {}} />);
      const field = await screen.findByRole("combobox", { name: "Meeting" });
      expect(screen.queryByRole("group", { name: "Meeting" })).toBeNull();
      // Eight owners are more than a row of chips: a field too.
      screen.getByRole("combobox", { name: "Owner" });
      expect(screen.queryAllByRole("button", { pressed: false })).toHaveLength(0);

      await user.click(field);
      const list = screen.getByRole("listbox", { name: "Meeting" });
      expect(options(list)).toEqual(["Meeting 12", "Meeting 11", "Meeting 10", "Meeting 9", "Meeting 8"]);
      screen.getByText("7 more: type to find them.");
      await user.type(field, "G 1");
      expect(options(list)).toEqual(["Meeting 12", "Meeting 11", "Meeting 10", "Meeting 1"]);
      expect(field.getAttribute("aria-activedescendant")).toBe(within(list).getAllByRole("option")[0].id);
      await user.keyboard("{ArrowDown}{ArrowDown}{Enter}");
      expect(screen.queryByRole("listbox")).toBeNull();
      expect((field as HTMLInputElement).value).toBe("Meeting 10");
      expect(screen.getAllByRole("checkbox").map((c) => c.getAttribute("id"))).toEqual(["action-m10:0"]);
      // Its own button stops filtering by it.
      await user.click(screen.getByRole("button", { name: "Stop filtering by Meeting 10" }));
      expect(screen.getAllByRole("checkbox")).toHaveLength(12);
      expect(document.activeElement).toBe(field);
      await user.type(field, "zz");
      screen.getByText("Nothing here holds what you typed.");
      await user.keyboard("{Escape}");
      expect(screen.queryByRole("listbox")).toBeNull();
      expect((field as HTMLInputElement).value).toBe("");
    });

    it("finds items by their text, in any case and Unicode form", async () => {
      installFakeApi({ "GET /api/action-items": many, "GET /api/projects": [] });
      const user = userEvent.setup();
      render(<ActionItems onOpenMeeting={() => {}} />);
      const search = await screen.findByRole("searchbox", { name: "Search action items" });
      await user.type(search, "DO\u0300NG");
      await waitFor(() => expect(screen.getAllByRole("checkbox")).toHaveLength(1));
      screen.getByRole("checkbox", { name: "Gửi bản ghi d\u00f2ng ba" });
      await user.clear(search);
      await user.type(search, "g 1");
      await waitFor(() => expect(screen.getAllByRole("checkbox")).toHaveLength(4));
      await user.type(search, "x");
      await screen.findByText("No action items match these filters.");
      await user.click(screen.getAllByRole("button", { name: "Clear filters" })[0]);
      expect(screen.getAllByRole("checkbox")).toHaveLength(12);
      expect((search as HTMLInputElement).value).toBe("");
    });
  });

  it("shows the empty state without controls, and a load error with a retry", async () => {
    const fake = installFakeApi({
      "GET /api/action-items": fail(500, { error: "store unreadable" }),
      "GET /api/projects": [],
    });
    const user = userEvent.setup();
    render(<ActionItems onOpenMeeting={() => {}} />);
    await screen.findByText(/Couldn’t load action items: store unreadable/);
    fake.on("GET /api/action-items", null);
    await user.click(screen.getByRole("button", { name: "Try again" }));
    await screen.findByText("No action items yet.");
    expect(screen.queryByRole("radiogroup", { name: "Show" })).toBeNull();
  });
});
