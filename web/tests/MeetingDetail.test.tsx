import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type * as React from "react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { catalogues, setUiLanguage, type UiLanguage } from "@/i18n";
import type { MeetingTab } from "@/lib/router";
import type { AnalysisAnswer, Meeting, MeetingPatch, RefinedMeeting, Settings, SummaryStatus } from "@/lib/types";
import { MeetingDetail } from "@/views/MeetingDetail";
import { SourceNavigator, type SourceState } from "@/views/meeting/SourceNavigator";
import { deferred, fail, installFakeApi, unreachable, type FakeRequest, type Handler, type Handlers } from "./fake-api";

// The page behind the typing, as on a busy machine: while `on`, the text a
// deferred value follows stays empty.
const lag = vi.hoisted(() => ({ on: false }));
vi.mock("react", async (importOriginal) => {
  const actual = await importOriginal<typeof React>();
  return {
    ...actual,
    useDeferredValue: <T,>(value: T, initial?: T): T => {
      const deferred = actual.useDeferredValue(value, initial);
      return lag.on && typeof value === "string" ? ("" as T) : deferred;
    },
  };
});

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

function open(handlers: Handlers, m: Meeting = meeting, tab: MeetingTab = "overview") {
  const fake = installFakeApi({
    "GET /api/meetings/:id/analysis": fail(404, { error: "no analysis" }),
    "GET /api/config": fail(404),
    ...handlers,
  });
  render(<MeetingDetail id={m.id} meeting={m} tab={tab} onBack={() => {}} onDeleted={() => {}} />);
  return fake;
}

const readyStatus: SummaryStatus = {
  provider: "ollama",
  ready: true,
  ollama: { reachable: true, model: "qwen3.5:9b", installed: true },
  cloud: { logged_in: false, consent: false },
  openai: { configured: false },
};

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
        "GET /api/summary/status": readyStatus,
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

describe("getting a summary when summaries are not set up", () => {
  const unsummarized: Meeting = { ...meeting, refined: false, summary: "", action_items: [] };
  const notReady = (over: Partial<SummaryStatus> = {}): SummaryStatus => ({
    ...readyStatus,
    ready: false,
    reason: "Ollama isn't running",
    ollama: { reachable: false, model: "qwen3.5:9b", installed: false },
    ...over,
  });

  it.each([
    {
      name: "on this computer, with the model's download size, and Parlox Cloud",
      setup: "custom",
      status: notReady(),
      options: ["On this computer", "Parlox Cloud"],
      texts: [/One-time download of about 6\.6 GB\./, /up to 5 summaries a day/],
    },
    {
      name: "your own server instead of this computer with the cloud set-up",
      setup: "cloud",
      status: notReady({ provider: "parlox-cloud", cloud: { logged_in: false, consent: true, limit: 20 } }),
      options: ["Your AI provider", "Parlox Cloud"],
      texts: [/Log in to Parlox Cloud first\./, /up to 20 summaries a day/],
    },
    {
      name: "only this computer when self-hosted",
      setup: "selfhost",
      status: notReady({ ollama: { reachable: true, model: "unknown:1b", installed: false } }),
      options: ["On this computer"],
      texts: [/One-time download of a few GB\./],
    },
  ])("offers $name", async (c) => {
    open(
      {
        "GET /api/meetings/:id": unsummarized,
        "GET /api/config": { setup: c.setup },
        "GET /api/summary/status": c.status,
      },
      unsummarized,
    );
    const card = await screen.findByRole("region", { name: "Set up summaries" });
    await within(card).findByText(/^Ollama isn't running\. Choose how Parlox writes summaries:$/);
    await vi.waitFor(() =>
      expect(
        within(card)
          .getAllByRole("listitem")
          .map((li) => li.querySelector("p")?.textContent),
      ).toEqual(c.options),
    );
    for (const text of c.texts) within(card).getByText(text);
  });

  it("Try anyway creates the summary and shows its failure", async () => {
    const fake = open(
      {
        "GET /api/meetings/:id": unsummarized,
        "GET /api/summary/status": notReady(),
        "POST /api/meetings/:id/refine": fail(503, { error: "Ollama isn't running", kind: "summary_not_ready" }),
      },
      unsummarized,
    );
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Try anyway" }));
    await screen.findByText(/^Summaries aren’t set up yet\. Ollama isn't running\. Fix this/);
    expect(screen.getByRole("button", { name: "Open settings" })).toBeTruthy();
    // The status is read again after a failure that says summaries are not ready.
    await vi.waitFor(() => expect(fake.callsTo("GET /api/summary/status").length).toBeGreaterThan(1));
  });

  it("a summary that needs cloud consent asks for it: declined says so, accepted makes the summary", async () => {
    let consent = false;
    const fake = open(
      {
        "GET /api/meetings/:id": unsummarized,
        "GET /api/summary/status": readyStatus,
        "POST /api/meetings/:id/refine": () =>
          consent
            ? { ...unsummarized, refined: true, summary: "Agreed." }
            : fail(403, { error: "consent needed", kind: "consent_required" }),
      },
      unsummarized,
    );
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Create summary" }));
    let dialog = await screen.findByRole("alertdialog", { name: "Send transcripts to Parlox Cloud?" });
    await user.click(within(dialog).getByRole("button", { name: "Don’t send" }));
    await screen.findByText(/^No summary was created\. Parlox Cloud needs your OK/);
    await user.click(screen.getByRole("button", { name: "Create summary" }));
    dialog = await screen.findByRole("alertdialog", { name: "Send transcripts to Parlox Cloud?" });
    consent = true;
    await user.click(within(dialog).getByRole("button", { name: "I agree, use Parlox Cloud" }));
    await screen.findByText("Summary ready");
    expect(fake.bodies("PUT", "/api/config")).toEqual([{ summary: { cloud_consent: true } }]);
    expect(fake.callsTo("POST /api/meetings/:id/refine")).toHaveLength(3);
    expect(screen.queryByText(/^No summary was created/)).toBeNull();
  });

  it("Use Parlox Cloud with consent given switches the provider once, then makes the summary", async () => {
    const switched = deferred<Settings>();
    const fake = open(
      {
        "GET /api/meetings/:id": unsummarized,
        "GET /api/summary/status": notReady({ cloud: { logged_in: true, consent: true, limit: 20 } }),
        "PUT /api/config": () => switched.promise,
        "POST /api/meetings/:id/refine": { ...unsummarized, refined: true, summary: "Agreed." },
      },
      unsummarized,
    );
    const user = userEvent.setup();
    const use = await screen.findByRole("button", { name: "Use Parlox Cloud" });
    await user.click(use);
    await screen.findByRole("button", { name: "Saving…" });
    await user.click(screen.getByRole("button", { name: "Saving…" }));
    switched.resolve({ summary: { provider: "parlox-cloud" } });
    await screen.findByText("Summary ready");
    expect(fake.bodies("PUT", "/api/config")).toEqual([{ summary: { provider: "parlox-cloud" } }]);
    expect(fake.callsTo("POST /api/meetings/:id/refine")).toHaveLength(1);
  });
});

describe("stretches without live lines", () => {
  it("lists them with why, and that the recording keeps their audio, until the recording is transcribed again", async () => {
    const gaps: Meeting["live_gaps"] = [
      { from: "2026-03-01T09:02:00Z", to: "2026-03-01T09:03:35Z", cause: "behind" },
      { from: "2026-03-01T09:58:00Z", to: "2026-03-01T10:00:00Z", cause: "ended" },
    ];
    open({ "GET /api/meetings/:id": { ...meeting, live_gaps: gaps } }, { ...meeting, live_gaps: gaps });
    const notice = (await screen.findByText("Parts of this meeting have no live transcript:")).closest("section");
    expect(notice).not.toBeNull();
    expect([...(notice as HTMLElement).querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "2:00–3:35: transcription couldn’t keep up",
      "58:00–1:00:00: the meeting ended before it was transcribed",
    ]);
    within(notice as HTMLElement).getByText(
      "The recording keeps this audio: transcribing the recording again fills these parts in.",
    );
  });

  it.each([
    {
      name: "only a stretch not saved",
      gaps: [{ from: "2026-03-01T09:05:00Z", to: "2026-03-01T09:05:40Z", cause: "not_saved" }],
      notes: [
        "What the recording couldn’t save is silence in it: transcribing the recording again can’t fill that in.",
      ],
    },
    {
      name: "a stretch not saved beside one the engine fell behind on",
      gaps: [
        { from: "2026-03-01T09:02:00Z", to: "2026-03-01T09:03:35Z", cause: "behind" },
        { from: "2026-03-01T09:05:00Z", to: "2026-03-01T09:05:40Z", cause: "not_saved" },
      ],
      notes: [
        "The recording keeps this audio: transcribing the recording again fills these parts in.",
        "What the recording couldn’t save is silence in it: transcribing the recording again can’t fill that in.",
      ],
    },
  ])("says what the recording keeps of them: $name", async ({ gaps, notes }) => {
    open({ "GET /api/meetings/:id": { ...meeting, live_gaps: gaps } }, { ...meeting, live_gaps: gaps });
    const notice = (await screen.findByText("Parts of this meeting have no live transcript:")).closest("section");
    expect([...(notice as HTMLElement).querySelectorAll("p.text-muted-foreground")].map((p) => p.textContent)).toEqual(
      notes,
    );
  });

  it("reads a meeting that has just ended again while its engine drains, so a stretch recorded after the end shows", async () => {
    vi.useFakeTimers();
    try {
      const endedNow: Meeting = { ...meeting, started_at: "2026-03-01T09:00:00Z", ended_at: new Date().toISOString() };
      const first = { from: "2026-03-01T09:00:00Z", to: "2026-03-01T09:00:04Z", cause: "failed", error: "status 500" };
      const last = { from: "2026-03-01T09:00:04Z", to: "2026-03-01T09:00:09Z", cause: "ended" };
      let gaps: NonNullable<Meeting["live_gaps"]> = [first];
      const fake = open({ "GET /api/meetings/:id": () => ({ ...endedNow, live_gaps: gaps }) }, endedNow);
      const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
      await tick(0);
      screen.getByText("0:00–0:04: the transcription service failed (status 500)");
      expect(screen.queryByText(/the meeting ended before it was transcribed/)).toBeNull();
      gaps = [first, last];
      await tick(2000);
      screen.getByText("0:04–0:09: the meeting ended before it was transcribed");
      // Once the drain is surely over, it is read no more.
      await tick(30000);
      const reads = fake.callsTo("GET /api/meetings/:id").length;
      await tick(10000);
      expect(fake.callsTo("GET /api/meetings/:id")).toHaveLength(reads);
    } finally {
      vi.useRealTimers();
    }
  });

  it("says nothing of them once the recording was transcribed again", async () => {
    const refinedMeeting: Meeting = {
      ...meeting,
      refined_with: "whisper",
      live_gaps: [{ from: "2026-03-01T09:02:00Z", to: "2026-03-01T09:03:35Z", cause: "behind" }],
    };
    open({ "GET /api/meetings/:id": refinedMeeting }, refinedMeeting);
    await screen.findByRole("tab", { name: /Transcript/ });
    expect(screen.queryByText("Parts of this meeting have no live transcript:")).toBeNull();
  });
});

describe("improving a meeting with a cloud engine", () => {
  const keyed = { setup: "custom", engine: "whisper", soniox_api_key_set: true } as Settings;

  it("confirms with the cost, sends one refine, then says the summary was left and marks the transcript", async () => {
    const answer = deferred<RefinedMeeting>();
    const fake = open({
      "GET /api/meetings/:id": { ...meeting, engine: "whisper" },
      "GET /api/config": keyed,
      "POST /api/meetings/:id/refine": () => answer.promise,
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Transcribe again with Cloud (Soniox)" }));
    const dialog = await screen.findByRole("alertdialog", { name: "Transcribe the recording again?" });
    within(dialog).getByText(/^Estimated cost: about \$0\.10 \(\$0\.10 per hour\)\. The audio is uploaded to Soniox/);
    const confirm = within(dialog).getByRole("button", { name: "Transcribe again with Cloud (Soniox)" });
    await user.click(confirm);
    expect(confirm.textContent).toBe("Transcribing again…");
    await user.click(confirm);
    expect(fake.bodies("POST", "/api/meetings/m1/refine")).toEqual([{ engine: "soniox", summarize: "if_ready" }]);
    answer.resolve({ ...meeting, engine: "whisper", refined_with: "soniox", summary_skipped: "summary_not_ready" });
    await screen.findByText("Transcribed again, but the summary wasn’t redone: Summaries aren’t set up yet.");
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(screen.queryByRole("button", { name: /^Transcribe again/ })).toBeNull();
    expect(screen.getByRole("tab", { name: /Transcript/ }).textContent).toContain("Cloud (Soniox)");
  });

  it("says what the translator could not do, and which lines kept their earlier translation", async () => {
    open({
      "GET /api/meetings/:id": { ...meeting, engine: "whisper" },
      "GET /api/config": keyed,
      "POST /api/meetings/:id/refine": {
        ...meeting,
        engine: "whisper",
        refined_with: "soniox",
        translation_failed: { error: "ollama: status 500", lines: 3, translated: 1, kept: 1, untranslated: 1 },
      },
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Transcribe again with Cloud (Soniox)" }));
    const dialog = await screen.findByRole("alertdialog");
    await user.click(within(dialog).getByRole("button", { name: "Transcribe again with Cloud (Soniox)" }));
    await screen.findByText(
      "The translation failed: ollama: status 500. Of 3 lines, 1 kept their earlier translation and 1 have none.",
    );
  });

  it("a failure stays in the dialog", async () => {
    open({
      "GET /api/meetings/:id": { ...meeting, engine: "whisper" },
      "GET /api/config": keyed,
      "POST /api/meetings/:id/refine": fail(409, { error: "no recording", code: "no_audio" }),
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Transcribe again with Cloud (Soniox)" }));
    const dialog = await screen.findByRole("alertdialog");
    await user.click(within(dialog).getByRole("button", { name: "Transcribe again with Cloud (Soniox)" }));
    await within(dialog).findByText(/no saved recording/);
  });

  it.each([
    ["without a cloud key", { setup: "custom", engine: "whisper" }, {}],
    ["for a meeting a cloud engine transcribed", keyed, { engine: "soniox" }],
    ["for a meeting already improved", keyed, { refined_with: "deepgram" }],
  ])("is not offered %s", async (_name, settings, over) => {
    const fake = open({ "GET /api/meetings/:id": { ...meeting, ...over }, "GET /api/config": settings });
    await vi.waitFor(() => expect(fake.requests("GET", "/api/config").length).toBeGreaterThan(0));
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.queryByRole("button", { name: /^Transcribe again/ })).toBeNull();
  });
});

describe("finding flows", () => {
  const analysis: AnalysisAnswer = {
    analysis: {
      version: 1,
      generated: { provider: "ollama", transcript: "live" },
      summary: "Budget agreed.",
      topics: [],
      decisions: [],
      actions: [],
      people: [],
      entities: [],
      flows: [],
      issues: [],
    },
    mindmap: { label: "Budget review" },
  };

  function openFlows(found: Handler<AnalysisAnswer>) {
    const fake = installFakeApi({
      "GET /api/meetings/:id": meeting,
      "GET /api/config": fail(404),
      "GET /api/meetings/:id/analysis": analysis,
      "POST /api/meetings/:id/flows": found,
    });
    render(<MeetingDetail id={meeting.id} meeting={meeting} tab="flows" onBack={() => {}} onDeleted={() => {}} />);
    return fake;
  }

  it("says when the meeting holds no flows, and a second press while finding sends nothing", async () => {
    const answer = deferred<AnalysisAnswer>();
    const fake = openFlows(() => answer.promise);
    const user = userEvent.setup();
    const find = await screen.findByRole("button", { name: "Find processes" });
    await user.click(find);
    await user.click(find);
    expect(fake.callsTo("POST /api/meetings/:id/flows")).toHaveLength(1);
    answer.resolve(analysis);
    await screen.findByText("No processes were found in this meeting.");
    const panel = screen.getByRole("tabpanel");
    expect(within(panel).queryByText("0")).toBeNull();
    screen.getByText("Found 0 processes.");
  });

  it.each([
    {
      name: "not ready",
      failure: fail(503, { error: "Ollama isn't running", kind: "summary_not_ready" }),
      text: "Ollama isn't running. You can change this in Settings → Summaries.",
      settings: true,
    },
    {
      name: "a running meeting",
      failure: fail(409, { error: "meeting still recording" }),
      text: "meeting still recording.",
      settings: false,
    },
    {
      name: "a gone meeting",
      failure: fail(404, { error: "gone" }),
      text: "This meeting no longer exists. Go back to your meetings.",
      settings: false,
    },
  ])("shows why finding failed: $name", async (c) => {
    openFlows(c.failure);
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Find processes" }));
    const panel = screen.getByRole("tabpanel");
    await vi.waitFor(() => expect(within(panel).getByText(c.text)).toBeTruthy());
    expect(within(panel).queryByRole("button", { name: "Open settings" }) !== null).toBe(c.settings);
  });
});

describe("the transcript tab", () => {
  it("a read that failed is read again by Try again", async () => {
    let reads = 0;
    const fake = open(
      {
        "GET /api/meetings/:id": meeting,
        "GET /api/meetings/:id/transcript": (req) => {
          if (req.query.get("cursor") === "-1" && ++reads === 1) return fail(500, { error: "disk busy" });
          return req.query.get("cursor") === "-1"
            ? { utterances: [{ seq: 1, at: "2026-03-01T09:00:05Z", text: "The budget is agreed." }], cursor: 1 }
            : { utterances: [], cursor: 1 };
        },
      },
      meeting,
      "transcript",
    );
    await screen.findByText("Couldn’t load the transcript (disk busy). Try again.");
    await userEvent.setup().click(screen.getByRole("button", { name: "Try again" }));
    await screen.findByText("The budget is agreed.");
    expect(fake.callsTo("GET /api/meetings/:id/transcript").length).toBeGreaterThan(1);
  });

  it.each([
    {
      name: "a translated meeting with lines left untranslated says how many and how to get them",
      shown: { ...meeting, translate_to: "de" },
      want: "2 lines have no translation. A line can’t be translated on its own: they get their translation when the recording is transcribed again, which needs a transcription engine (the Whisper server, or a cloud engine with its key) — “Create summary” or “Transcribe again” does that.",
    },
    { name: "a meeting that is not translated says nothing", shown: meeting, want: null },
  ])("$name", async ({ shown, want }) => {
    const at = "2026-03-01T09:00:05Z";
    open(
      {
        "GET /api/meetings/:id": shown,
        "GET /api/meetings/:id/transcript": (req) =>
          req.query.get("cursor") === "-1"
            ? {
                utterances: [
                  { seq: 1, at, text: "The budget is agreed.", translated: "Das Budget steht." },
                  { seq: 2, at, text: "Next item." },
                  { seq: 3, at, text: "Any questions?" },
                ],
                cursor: 3,
              }
            : { utterances: [], cursor: 3 },
      },
      shown,
      "transcript",
    );
    await screen.findByText("Any questions?");
    if (want) screen.getByText(want);
    else expect(screen.queryByText(/no translation/)).toBeNull();
  });
});

describe("finding text in the transcript", () => {
  function openLines(texts: (i: number) => { text: string; translated?: string }) {
    const at = "2026-03-01T09:00:05Z";
    const utterances = Array.from({ length: 40 }, (_, i) => ({
      seq: i + 1,
      at,
      ...texts(i),
      speaker: `spk_${(Math.floor(i / 4) % 3) + 1}`,
    }));
    open(
      {
        "GET /api/meetings/:id": meeting,
        "GET /api/meetings/:id/transcript": (req) =>
          req.query.get("cursor") === "-1" ? { utterances, cursor: 40 } : { utterances: [], cursor: 40 },
      },
      meeting,
      "transcript",
    );
  }
  const focused = (seq: number) => expect(document.activeElement?.id).toBe(`utt-${seq}`);

  const budgetLines = (i: number) => ({
    text: i === 7 ? "The BUDGET is agreed." : `Line ${i + 1}.`,
    translated: i === 30 ? "Das Budget steht." : undefined,
  });

  // Finds "budget" and goes to its first line with Enter; gives the field and the status.
  async function findBudget(user: ReturnType<typeof userEvent.setup>) {
    openLines(budgetLines);
    const field = await screen.findByRole("searchbox", { name: "Find in the transcript" });
    await user.type(field, "budget");
    const said = within(screen.getByRole("search")).getByRole("status");
    await vi.waitFor(() => expect(said.textContent).toBe("– of 2"));
    await user.keyboard("{Enter}");
    // The line found takes the focus and is said with its text.
    await vi.waitFor(() => focused(8));
    expect(said.textContent).toBe("1 of 2: The BUDGET is agreed.");
    expect(document.getElementById("utt-8")?.className).toContain("bg-accent");
    return { field, said };
  }

  it("finds in the text and the translation of every line, in any case; each line found takes the focus, is said with its text, and Enter on it goes on", async () => {
    const user = userEvent.setup();
    const { said } = await findBudget(user);
    // The line found by its translation is said by it.
    await user.keyboard("{Enter}");
    await vi.waitFor(() => focused(31));
    expect(said.textContent).toBe("2 of 2: Das Budget steht.");
    await user.keyboard("{Enter}");
    await vi.waitFor(() => focused(8));
    await user.keyboard("{Shift>}{Enter}{/Shift}");
    await vi.waitFor(() => focused(31));
    expect(said.textContent).toBe("2 of 2: Das Budget steht.");
  });

  it("from a line found, Shift+Tab and Ctrl+F reach the field again, where Enter and the buttons go on", async () => {
    const user = userEvent.setup();
    const { field, said } = await findBudget(user);
    // Shift+Tab goes back to the field, where Enter goes on from the line found last.
    await user.keyboard("{Shift>}{Tab}{/Shift}");
    expect(document.activeElement).toBe(field);
    await user.keyboard("{Enter}");
    await vi.waitFor(() => focused(31));
    // Ctrl+F reaches the field from anywhere in the tab.
    await user.keyboard("{Control>}f{/Control}");
    expect(document.activeElement).toBe(field);
    // The buttons step as Enter does.
    await user.click(screen.getByRole("button", { name: "Next line found" }));
    await vi.waitFor(() => focused(8));
    expect(said.textContent).toBe("1 of 2: The BUDGET is agreed.");
    await user.clear(field);
    await user.type(field, "nowhere");
    await vi.waitFor(() => expect(said.textContent).toBe("No line has this text"));
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Next line found" }).disabled).toBe(true);
  });

  it("a line found before the page caught up with the typing is said with how many the typing finds", async () => {
    lag.on = true;
    try {
      openLines(budgetLines);
      const user = userEvent.setup();
      const field = await screen.findByRole("searchbox", { name: "Find in the transcript" });
      await user.type(field, "budget");
      await user.keyboard("{Enter}");
      await vi.waitFor(() => focused(8));
      expect(within(screen.getByRole("search")).getByRole("status").textContent).toBe("1 of 2: The BUDGET is agreed.");
      expect(screen.getByRole<HTMLButtonElement>("button", { name: "Next line found" }).disabled).toBe(false);
    } finally {
      lag.on = false;
    }
  });

  it.each([
    { name: "a decomposed query finds the composed line", line: "Dòng này đã xong.", typed: "do\u0300ng" },
    { name: "a composed query finds the decomposed line", line: "Do\u0300ng này đã xong.", typed: "dòng" },
    { name: "in capitals, decomposed", line: "Dòng này đã xong.", typed: "DO\u0300NG" },
  ])("$name", async ({ line, typed }) => {
    openLines((i) => ({ text: i === 21 ? line : `Line ${i + 1}.` }));
    const user = userEvent.setup();
    const field = await screen.findByRole("searchbox", { name: "Find in the transcript" });
    await user.type(field, typed);
    await user.keyboard("{Enter}");
    await vi.waitFor(() => focused(22));
    expect(within(screen.getByRole("search")).getByRole("status").textContent).toBe(`1 of 1: ${line}`);
  });
});

describe("the source navigator", () => {
  function Navigator({ lines }: { lines: number[] }) {
    const [nav, setNav] = useState<SourceState | null>({ lines, index: 0, from: "mindmap", first: true });
    return nav ? <SourceNavigator nav={nav} missing={false} onChange={setNav} onBackTo={() => {}} /> : null;
  }

  it.each<[string, number[], string[]]>([
    ["two lines", [3, 7], ["Source 2 of 2"]],
    ["three lines", [3, 7, 9], ["Source 2 of 3", "Source 3 of 3"]],
  ])("with %s, the last step keeps the focus on the enabled button and says where it is", async (_n, lines, steps) => {
    const user = userEvent.setup();
    render(<Navigator lines={lines} />);
    const prev = screen.getByRole<HTMLButtonElement>("button", { name: "Previous source" });
    const next = screen.getByRole<HTMLButtonElement>("button", { name: "Next source" });
    const position = screen.getByRole("status");
    expect(position.textContent).toBe(`Source 1 of ${lines.length}`);
    next.focus();
    for (const want of steps) {
      await user.keyboard("{Enter}");
      expect(position.textContent).toBe(want);
    }
    // Next turned disabled at the last source; the focus went to Previous.
    expect(next.disabled).toBe(true);
    expect(document.activeElement).toBe(prev);
    for (const want of [...steps.slice(0, -1)].reverse().concat(`Source 1 of ${lines.length}`)) {
      await user.keyboard(" ");
      expect(position.textContent).toBe(want);
    }
    expect(prev.disabled).toBe(true);
    expect(document.activeElement).toBe(next);
  });
});

describe("guests", () => {
  it("a removal sends that one guest, one at a time, and the chips show the guests as stored", async () => {
    const withGuests: Meeting = {
      ...meeting,
      guests: [{ name: "Lan", email: "lan@example.com" }, { name: "Bao" }, { name: "", email: "an@example.com" }],
    };
    const answers: ((m: Meeting) => void)[] = [];
    const fake = open(
      {
        "GET /api/meetings/:id": withGuests,
        "PATCH /api/meetings/:id": () => new Promise<Meeting>((resolve) => answers.push(resolve)),
      },
      withGuests,
    );
    const sent = () => fake.bodies<Pick<MeetingPatch, "remove_guests">>("PATCH", "/api/meetings/m1");
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Remove Lan" }));
    await user.click(screen.getByRole("button", { name: "Remove Bao" }));
    expect(sent()).toEqual([{ remove_guests: [{ name: "Lan", email: "lan@example.com" }] }]);
    // The service answers with what is stored: a guest another page added meanwhile shows.
    answers[0]({ ...withGuests, guests: [{ name: "Bao" }, { name: "", email: "an@example.com" }, { name: "Cleo" }] });
    await vi.waitFor(() => expect(screen.queryByRole("button", { name: "Remove Lan" })).toBeNull());
    screen.getByRole("button", { name: "Remove Cleo" });
    await user.click(screen.getByRole("button", { name: "Remove Bao" }));
    expect(sent()[1]).toEqual({ remove_guests: [{ name: "Bao" }] });
    answers[1]({ ...withGuests, guests: [{ name: "", email: "an@example.com" }, { name: "Cleo" }] });
    await vi.waitFor(() => expect(screen.queryByRole("button", { name: "Remove Bao" })).toBeNull());
  });
});

describe("pasting guests", () => {
  // The service leaves an empty name out: a bare address whose local part
  // holds no name is stored as {email} alone.
  const nameless: Meeting = { ...meeting, guests: [{ email: "12345@example.com" }] };

  it("a listed guest without a name takes the pasted name, and the dialog closes", async () => {
    const fake = open(
      {
        "GET /api/meetings/:id": nameless,
        "POST /api/guests/parse": { guests: [{ name: "Lan Trần", email: "12345@example.com" }] },
        "PATCH /api/meetings/:id": { ...nameless, guests: [{ name: "Lan Trần", email: "12345@example.com" }] },
      },
      nameless,
    );
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Paste guest list" }));
    const dialog = await screen.findByRole("dialog");
    await user.type(within(dialog).getByRole("textbox"), "Lan Trần <12345@example.com>");
    await user.click(within(dialog).getByRole("button", { name: "Read list" }));
    await user.click(await within(dialog).findByRole("button", { name: "Add 1 guest" }));
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(fake.bodies("PATCH", "/api/meetings/m1")).toEqual([
      { add_guests: [{ name: "Lan Trần", email: "12345@example.com" }] },
    ]);
    await screen.findByRole("button", { name: "Remove Lan Trần" });
  });

  it("a failed save shows in the dialog and leaves it usable", async () => {
    open(
      {
        "GET /api/meetings/:id": nameless,
        "POST /api/guests/parse": { guests: [{ email: "12345@example.com" }] },
        "PATCH /api/meetings/:id": fail(500, { error: "disk full" }),
      },
      nameless,
    );
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Paste guest list" }));
    const dialog = await screen.findByRole("dialog");
    await user.type(within(dialog).getByRole("textbox"), "12345@example.com");
    await user.click(within(dialog).getByRole("button", { name: "Read list" }));
    await user.click(await within(dialog).findByRole("button", { name: "Add 1 guest" }));
    await within(dialog).findByText("disk full. Try again.");
    expect(within(dialog).getByRole<HTMLButtonElement>("button", { name: "Add 1 guest" }).disabled).toBe(false);
    await user.keyboard("{Escape}");
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });
});

describe("a dialog that saves, with the service stopped", () => {
  type User = ReturnType<typeof userEvent.setup>;
  const pasteGuests = async (user: User) => {
    await user.click(await screen.findByRole("button", { name: "Paste guest list" }));
    await user.type(within(await screen.findByRole("dialog")).getByRole("textbox"), "lan@example.com");
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Read list" }));
  };
  // Each case opens its dialog, sends what it saves and names the button that sent it.
  const cases: [string, Handlers, (user: User) => Promise<void>, string][] = [
    ["reading a pasted guest list", { "POST /api/guests/parse": unreachable }, pasteGuests, "Read list"],
    [
      "adding the guests read",
      { "POST /api/guests/parse": { guests: [{ email: "lan@example.com" }] }, "PATCH /api/meetings/:id": unreachable },
      async (user) => {
        await pasteGuests(user);
        await user.click(await within(screen.getByRole("dialog")).findByRole("button", { name: "Add 1 guest" }));
      },
      "Add 1 guest",
    ],
    [
      "renaming the meeting",
      { "PATCH /api/meetings/:id": unreachable },
      async (user) => {
        await user.click(screen.getByRole("button", { name: "Rename meeting" }));
        await user.type(within(await screen.findByRole("dialog")).getByLabelText("Title"), " 2{Enter}");
      },
      "Rename",
    ],
    [
      "deleting the meeting",
      { "DELETE /api/meetings/:id": unreachable },
      async (user) => {
        await user.click(screen.getByRole("button", { name: "Delete" }));
        await user.click(
          within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Delete meeting" }),
        );
      },
      "Delete meeting",
    ],
  ];

  it.each(cases)("%s says why with the hint to try again, and stays usable", async (_n, handlers, act, button) => {
    open({ "GET /api/meetings/:id": meeting, ...handlers });
    const user = userEvent.setup();
    await act(user);
    const dialog = screen.queryByRole("dialog") ?? screen.getByRole("alertdialog");
    await within(dialog).findByText("Failed to fetch. Try again.");
    expect(within(dialog).getByRole<HTMLButtonElement>("button", { name: button }).disabled).toBe(false);
  });
});

describe("a delete refused for the meeting's files", () => {
  // The service refuses before anything moves when the files cannot be
  // removed as they are (a folder's permissions, another user's file, a
  // mark): trying again changes nothing until the user does.
  it.each<{ lang: UiLanguage; said: string }>([
    { lang: "en", said: "delete meeting m1: cannot empty m1/kept: Permission denied. Nothing was deleted." },
    { lang: "vi", said: "delete meeting m1: cannot empty m1/kept: Permission denied. Chưa có gì bị xóa." },
  ])("says why and that nothing was deleted, without the hint to try again ($lang)", async (c) => {
    setUiLanguage(c.lang);
    const words = catalogues[c.lang].meetingDetail;
    open({
      "GET /api/meetings/:id": meeting,
      "DELETE /api/meetings/:id": fail(409, {
        error: "delete meeting m1: cannot empty m1/kept: Permission denied",
        code: "meeting_not_removable",
      }),
    });
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: words.delete }));
    const dialog = await screen.findByRole("alertdialog");
    await user.click(within(dialog).getByRole("button", { name: words.deleteMeeting }));
    await within(dialog).findByText(c.said);
    expect(within(dialog).queryByText(/Try again|Hãy thử lại/)).toBeNull();
    expect(within(dialog).getByRole<HTMLButtonElement>("button", { name: words.deleteMeeting }).disabled).toBe(false);
  });
});

describe("opening without a handed-in meeting", () => {
  function openBare(handlers: Handlers) {
    const onBack = vi.fn();
    installFakeApi({
      "GET /api/meetings/:id/analysis": fail(404, { error: "no analysis" }),
      "GET /api/config": fail(404),
      ...handlers,
    });
    render(<MeetingDetail id="m1" tab="overview" onBack={onBack} onDeleted={() => {}} />);
    return onBack;
  }

  it("shows a skeleton until the meeting is read, then the meeting", async () => {
    const read = deferred<Meeting>();
    openBare({ "GET /api/meetings/:id": () => read.promise });
    await screen.findByText("Loading the meeting…");
    read.resolve(meeting);
    expect((await screen.findByTestId("meeting-title")).textContent).toBe("Budget review");
    expect(screen.queryByText("Loading the meeting…")).toBeNull();
  });

  it("a meeting that cannot be read says why, with the way back", async () => {
    const onBack = openBare({ "GET /api/meetings/:id": fail(500, { error: "disk unreadable" }) });
    await screen.findByText("Couldn’t load this meeting (disk unreadable). Go back and open it again.");
    await userEvent.setup().click(screen.getByRole("button", { name: "Back to meetings" }));
    expect(onBack).toHaveBeenCalledOnce();
  });
});
