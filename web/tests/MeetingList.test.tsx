import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Meeting, StartedMeeting } from "@/lib/types";
import { MeetingListView } from "@/views/MeetingList";
import { StartMeetingPopover } from "@/components/StartMeetingPopover";
import { deferred, fail, installFakeApi, unreachable } from "./fake-api";

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const meetings: Meeting[] = [
  {
    id: "a",
    title: "Budget review",
    started_at: new Date().toISOString(),
    ended_at: new Date().toISOString(),
    tags: ["project:Apollo", "finance"],
  },
  { id: "b", title: "Standup", started_at: new Date().toISOString(), tags: ["daily"] },
];

function renderList(project?: string) {
  return render(<MeetingListView project={project} onOpenMeeting={() => {}} onStart={() => {}} onImport={() => {}} />);
}

describe("meeting list search", () => {
  it("sends one search 300 ms after the last key and ignores an answer for an earlier text", async () => {
    vi.useFakeTimers();
    const answers = new Map<string, ReturnType<typeof deferred<Meeting[]>>>();
    const fake = installFakeApi({
      "GET /api/projects": [],
      "GET /api/meetings": (req) => {
        const q = req.query.get("q");
        if (q === null) return meetings;
        const d = deferred<Meeting[]>();
        answers.set(q, d);
        return d.promise;
      },
    });
    renderList();
    await act(() => vi.advanceTimersByTimeAsync(0));
    const field = screen.getByRole("searchbox", { name: "Search meetings" });
    for (const text of ["b", "bu", "bud"]) {
      fireEvent.change(field, { target: { value: text } });
      await act(() => vi.advanceTimersByTimeAsync(100));
    }
    const searches = () => fake.callsTo("GET /api/meetings").filter((c) => c.query.has("q"));
    expect(searches()).toHaveLength(0);
    screen.getByText("Searching…");
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(searches().map((c) => c.query.get("q"))).toEqual(["bud"]);
    // The text changes again before the answer: the old answer is not shown.
    fireEvent.change(field, { target: { value: "stand" } });
    await act(async () => answers.get("bud")?.resolve([meetings[0]]));
    expect(screen.queryByText("Budget review")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(300));
    await act(async () => answers.get("stand")?.resolve([meetings[1]]));
    screen.getByText("Standup");
  });

  it("a failed search offers Try again, which searches again", async () => {
    let n = 0;
    installFakeApi({
      "GET /api/projects": [],
      "GET /api/meetings": (req) =>
        !req.query.has("q") ? meetings : n++ === 0 ? fail(500, { error: "index broken" }) : [meetings[1]],
    });
    const user = userEvent.setup();
    renderList();
    await screen.findByText("Budget review");
    await user.type(screen.getByRole("searchbox"), "st");
    await screen.findByText(/Search failed: index broken/);
    await user.click(screen.getByRole("button", { name: "Try again" }));
    await screen.findByText("Standup");
  });
});

describe("meeting list badges", () => {
  it("marks Live a meeting that a live pipeline records, and Not recording one left open that nothing records", async () => {
    const started = new Date().toISOString();
    installFakeApi({ "GET /api/projects": [] }, (s) => {
      s.meetings = [
        { id: "r", title: "Recording now", started_at: started },
        { id: "o", title: "Left open by a killed program", started_at: started },
        { id: "e", title: "Ended", started_at: started, ended_at: started },
      ];
      s.recording = ["r"];
    });
    renderList();
    const card = async (title: string) =>
      (await screen.findByRole("button", { name: title })).closest("li") as HTMLElement;
    const recording = await card("Recording now");
    await within(recording).findByText("Live");
    const leftOpen = await card("Left open by a killed program");
    await within(leftOpen).findByText("Not recording");
    expect(within(leftOpen).queryByText("Live")).toBeNull();
    expect(within(recording).queryByText("Not recording")).toBeNull();
    const ended = await card("Ended");
    expect(within(ended).queryByText("Live")).toBeNull();
    expect(within(ended).queryByText("Not recording")).toBeNull();
  });
});

describe("meeting list filters", () => {
  it("tag chips filter exactly; a project filter hides the grouping and matches by key", async () => {
    installFakeApi({ "GET /api/projects": [{ name: "Apollo", meetings: 1 }], "GET /api/meetings": meetings });
    const user = userEvent.setup();
    const { unmount } = renderList();
    await screen.findByText("Budget review");
    screen.getByRole("radiogroup", { name: "Group by" });
    await user.click(screen.getByRole("button", { name: "daily" }));
    expect(screen.queryByText("Budget review")).toBeNull();
    screen.getByText("Standup");
    unmount();
    renderList("  APOLLO ");
    await screen.findByText("Budget review");
    expect(screen.queryByText("Standup")).toBeNull();
    expect(screen.queryByRole("radiogroup", { name: "Group by" })).toBeNull();
  });

  it("renaming the filtered project starts from its own spelling, so an unchanged name renames nothing", async () => {
    const fake = installFakeApi({
      "GET /api/projects": [{ name: "Apollo", meetings: 1 }],
      "GET /api/meetings": meetings,
    });
    const user = userEvent.setup();
    renderList("apollo");
    await screen.findByText("Budget review");
    await screen.findByRole("heading", { name: "Apollo" });
    await user.click(screen.getByRole("button", { name: "Rename project" }));
    const field = await screen.findByLabelText<HTMLInputElement>("New name");
    expect(field.value).toBe("Apollo");
    await user.type(field, "{Enter}");
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(fake.callsTo("POST /api/projects/rename")).toHaveLength(0);
  });

  it("a rename with the service stopped says why as a sentence, then to try again", async () => {
    installFakeApi({
      "GET /api/projects": [{ name: "Apollo", meetings: 1 }],
      "GET /api/meetings": meetings,
      "POST /api/projects/rename": unreachable,
    });
    const user = userEvent.setup();
    renderList("apollo");
    await screen.findByRole("heading", { name: "Apollo" });
    await user.click(screen.getByRole("button", { name: "Rename project" }));
    await user.type(await screen.findByLabelText("New name"), " Two{Enter}");
    const dialog = screen.getByRole("dialog");
    expect((await within(dialog).findByRole("status")).textContent).toBe(
      "Couldn’t rename the project: Failed to fetch. Try again.",
    );
    expect(within(dialog).getByRole<HTMLButtonElement>("button", { name: "Rename" }).disabled).toBe(false);
  });

  it("a rename stopped part way says how far it got, and the projects are read again to show the split", async () => {
    const why =
      'Renamed 1 of 2 meetings to "Apollo Two"; 1 is still in "Apollo": write meeting.md: No space left on device. Rename the project again to move it.';
    const fake = installFakeApi({
      "GET /api/projects": [{ name: "Apollo", meetings: 2 }],
      "GET /api/meetings": meetings,
      "POST /api/projects/rename": fail(500, { error: why, code: "rename_incomplete", renamed: 1, not_renamed: 1 }),
    });
    const user = userEvent.setup();
    renderList("apollo");
    await screen.findByRole("heading", { name: "Apollo" });
    await user.click(screen.getByRole("button", { name: "Rename project" }));
    const reads = fake.callsTo("GET /api/projects").length;
    await user.type(await screen.findByLabelText("New name"), " Two{Enter}");
    const dialog = screen.getByRole("dialog");
    expect((await within(dialog).findByRole("status")).textContent).toContain(why);
    await vi.waitFor(() => expect(fake.callsTo("GET /api/projects").length).toBeGreaterThan(reads));
  });
});

describe("start popover", () => {
  it("a double submit sends one start", async () => {
    const answer = deferred<StartedMeeting>();
    const fake = installFakeApi({
      "GET /api/projects": [],
      "GET /api/audio/sources": { mic_devices: [], system: { supported: false, reason: "" } },
      "GET /api/config": { setup: "selfhost", engine: "whisper" },
      "GET /api/stt/status": fail(404),
      "POST /api/meetings": () => answer.promise,
    });
    const started: StartedMeeting[] = [];
    const anchor = { current: document.createElement("button") };
    document.body.append(anchor.current);
    const user = userEvent.setup();
    render(
      <StartMeetingPopover
        open
        onOpenChange={() => {}}
        onStarted={(m) => started.push(m)}
        anchor={anchor}
        onOpenSettings={() => {}}
      />,
    );
    await user.type(await screen.findByLabelText("Title"), "Planning{Enter}");
    await user.click(screen.getByRole("button", { name: /Start meeting|Starting/ }));
    await user.keyboard("{Enter}");
    expect(fake.callsTo("POST /api/meetings")).toHaveLength(1);
    expect(fake.callsTo("POST /api/meetings")[0].body).toEqual({ title: "Planning", source: "mic", engine: "whisper" });
    answer.resolve({ id: "m1", title: "Planning", started_at: new Date().toISOString() });
    await vi.waitFor(() => expect(started).toHaveLength(1));
  });

  it("two-way without both languages opens the options and sends nothing", async () => {
    window.localStorage.setItem("parlox.prefs.startflow", JSON.stringify({ twoWay: true, lang: "vi" }));
    const fake = installFakeApi({
      "GET /api/projects": [],
      "GET /api/audio/sources": { mic_devices: [], system: { supported: false, reason: "" } },
      "GET /api/config": { setup: "selfhost", engine: "whisper", translate: { provider: "ollama" } },
      "GET /api/stt/status": fail(404),
      "GET /api/translate/status": fail(404),
    });
    const anchor = { current: document.createElement("button") };
    const user = userEvent.setup();
    render(
      <StartMeetingPopover
        open
        onOpenChange={() => {}}
        onStarted={() => {}}
        anchor={anchor}
        onOpenSettings={() => {}}
      />,
    );
    await user.click(await screen.findByRole("button", { name: "Start meeting" }));
    await screen.findByText(/Two-way translation needs both languages/);
    expect(fake.callsTo("POST /api/meetings")).toHaveLength(0);
    expect(document.activeElement?.id).toBe("start-lang");
  });

  it("with computer audio unsupported a stored source of both opens on the microphone", async () => {
    window.localStorage.setItem("parlox.prefs.recording.source", "both");
    installFakeApi({
      "GET /api/projects": [],
      "GET /api/audio/sources": { mic_devices: null, system: { supported: false, reason: "No loopback here." } },
      "GET /api/config": fail(404),
      "GET /api/stt/status": fail(404),
    });
    const anchor = { current: document.createElement("button") };
    render(
      <StartMeetingPopover
        open
        onOpenChange={() => {}}
        onStarted={() => {}}
        anchor={anchor}
        onOpenSettings={() => {}}
      />,
    );
    await screen.findAllByText("No loopback here.");
    expect(screen.getByRole("radio", { name: "Microphone" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByRole("radio", { name: "Both" }).hasAttribute("disabled")).toBe(true);
  });
});

describe("meeting list leftovers", () => {
  it("names meetings that cannot be read, and those that lost their file, apart from what deleted meetings left", async () => {
    installFakeApi({
      "GET /api/projects": [],
      "GET /api/meetings": [meetings[0]],
      "GET /api/library/leftovers": {
        leftovers: [
          { path: "/home/u/meetings/.deleted-0011", error: "remove .deleted-0011/kept: Permission denied" },
          {
            kind: "unreadable",
            id: "20260105-0900-ab12",
            path: "/home/u/meetings/20260105-0900-ab12/meeting.md",
            error: "missing frontmatter",
          },
          {
            kind: "unreadable",
            id: "20260106-0900-cd34",
            path: "/home/u/meetings/20260106-0900-cd34/meeting.md",
            error: "not a regular file",
          },
          {
            kind: "no_document",
            id: "20260107-0900-ef56",
            path: "/home/u/meetings/20260107-0900-ef56/meeting.md",
            error: "meeting.md is missing; the folder still holds audio.wav, utterances.jsonl",
          },
        ],
      },
    });
    renderList();
    const unreadable = await screen.findByRole("region", {
      name: "2 meetings cannot be read and are left out of the list",
    });
    const items = within(unreadable)
      .getAllByRole("listitem")
      .map((li) => li.textContent);
    expect(items).toEqual([
      "/home/u/meetings/20260105-0900-ab12/meeting.md — missing frontmatter",
      "/home/u/meetings/20260106-0900-cd34/meeting.md — not a regular file",
    ]);
    within(unreadable).getByText(/Correct those files in a text editor, or remove their folders/);
    const lost = screen.getByRole("region", { name: "A meeting has lost its meeting.md and is left out of the list" });
    expect(
      within(lost)
        .getAllByRole("listitem")
        .map((li) => li.textContent),
    ).toEqual([
      "/home/u/meetings/20260107-0900-ef56/meeting.md — meeting.md is missing; the folder still holds audio.wav, utterances.jsonl",
    ]);
    within(lost).getByText(/Put meeting.md back from a backup, or remove the folder/);
    const deleted = screen.getByRole("region", { name: "The files of a deleted meeting could not be removed" });
    expect(
      within(deleted)
        .getAllByRole("listitem")
        .map((li) => li.textContent),
    ).toEqual(["/home/u/meetings/.deleted-0011 — remove .deleted-0011/kept: Permission denied"]);
    screen.getByText("Budget review");
  });
});
