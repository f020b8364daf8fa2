import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Meeting } from "@/lib/types";
import { MeetingDetail } from "@/views/MeetingDetail";
import { deferred, fail, installFakeApi, type FakeRequest, type Handlers } from "./fake-api";

afterEach(() => {
  vi.unstubAllGlobals();
});

const meeting: Meeting = {
  id: "m1",
  title: "Budget review",
  started_at: "2026-03-01T09:00:00Z",
  ended_at: "2026-03-01T10:00:00Z",
  refined: true,
  action_items: [{ text: "Send the budget" }, { text: "Book the room" }],
  summary: "Budget agreed.",
};

function open(handlers: Handlers, m: Meeting = meeting) {
  const fake = installFakeApi({
    "GET /api/meetings/:id/analysis": fail(404, { error: "no analysis" }),
    "GET /api/config": fail(404),
    ...handlers,
  });
  render(<MeetingDetail id={m.id} meeting={m} tab="overview" onBack={() => {}} onDeleted={() => {}} />);
  return fake;
}

const ticked = (name: string) => screen.getByRole<HTMLInputElement>("checkbox", { name }).checked;

describe("meeting detail updates", () => {
  it("a failed tick puts back only its own item, keeping a tick that succeeded meanwhile", async () => {
    const answers = [deferred<unknown>(), deferred<unknown>()];
    open({
      "GET /api/meetings/:id": meeting,
      "PATCH /api/meetings/:id/action-items/:index": (req: FakeRequest) =>
        answers[Number(req.params.index)].promise.then(
          () => meeting,
          () => fail(500, { error: "disk full" }),
        ),
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole("checkbox", { name: "Send the budget" }));
    await user.click(screen.getByRole("checkbox", { name: "Book the room" }));
    answers[1].resolve(null);
    answers[0].reject(new Error("x"));
    await screen.findByText("Couldn’t update “Send the budget”: disk full. Try again.");
    expect(ticked("Send the budget")).toBe(false);
    expect(ticked("Book the room")).toBe(true);
  });

  it("an older answer does not overwrite a newer one", async () => {
    const firstRead = deferred<Meeting>();
    const fake = open({
      "GET /api/meetings/:id": () => firstRead.promise,
      "PATCH /api/meetings/:id": (req) => ({ ...meeting, title: (req.body as { title: string }).title }),
    });
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "Rename meeting" }));
    const dialog = await screen.findByRole("dialog");
    const field = within(dialog).getByLabelText("Title");
    await user.clear(field);
    await user.type(field, "Budget review, final{Enter}");
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(fake.callsTo("PATCH /api/meetings/:id")).toHaveLength(1);
    // The opening read answers late with the old title.
    firstRead.resolve(meeting);
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.getByTestId("meeting-title").textContent).toBe("Budget review, final");
  });

  it("an empty title is refused without a request", async () => {
    const fake = open({ "GET /api/meetings/:id": meeting });
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "Rename meeting" }));
    const field = within(await screen.findByRole("dialog")).getByLabelText("Title");
    await user.clear(field);
    await user.type(field, "   {Enter}");
    await screen.findByText("Title is required.");
    expect(fake.callsTo("PATCH /api/meetings/:id")).toHaveLength(0);
  });

  it("a summary already running ignores a second press", async () => {
    const refined = deferred<Meeting>();
    const fake = open(
      {
        "GET /api/meetings/:id": { ...meeting, refined: false },
        "POST /api/meetings/:id/refine": () => refined.promise,
      },
      { ...meeting, refined: false },
    );
    const user = userEvent.setup();
    const button = await screen.findByRole("button", { name: "Create summary" });
    await user.click(button);
    await user.click(button);
    expect(fake.callsTo("POST /api/meetings/:id/refine")).toHaveLength(1);
    refined.resolve({ ...meeting });
    await screen.findByText("Summary ready");
  });
});
