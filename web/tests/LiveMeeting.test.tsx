import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LevelsAnswer, Meeting, TranscriptAnswer, Utterance } from "@/lib/types";
import { LiveMeeting } from "@/views/LiveMeeting";
import { deferred, fail, installFakeApi, unreachable, type FakeApi, type Handlers } from "./fake-api";

const meeting: Meeting = { id: "live1", title: "Stand-up", started_at: new Date().toISOString(), engine: "soniox" };

const line = (seq: number, text: string, speaker?: string): Utterance => ({
  seq,
  at: "2026-03-01T09:00:00Z",
  text,
  speaker,
});

const quiet: LevelsAnswer = { dropped_ticks: 0, mic: { rms: 0, peak: 0, dropped_chunks: 0, dropped_samples: 0 } };

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

function setup(handlers: Handlers, shown: Meeting = meeting): { fake: FakeApi; unmount: () => void; ended: Meeting[] } {
  const fake = installFakeApi({
    "GET /api/audio/sources": { mic_devices: null, system: { supported: false, reason: "" } },
    "GET /api/meetings/:id/levels": quiet,
    ...handlers,
  });
  const ended: Meeting[] = [];
  const { unmount } = render(
    <LiveMeeting meeting={shown} onOpenSettings={() => {}} onCompactChange={() => {}} onEnded={(m) => ended.push(m)} />,
  );
  return { fake, unmount, ended };
}

describe("transcript poll", () => {
  it("keeps one request in flight, never moves the cursor back, shows each line once, stops on unmount", async () => {
    const answers: ReturnType<typeof deferred<Partial<TranscriptAnswer>>>[] = [];
    const { fake, unmount } = setup({
      "GET /api/meetings/:id/transcript": () => {
        const d = deferred<Partial<TranscriptAnswer>>();
        answers.push(d);
        return d.promise;
      },
    });
    const asked = () => fake.callsTo("GET /api/meetings/:id/transcript").map((c) => c.query.get("cursor"));
    await tick(0);
    expect(asked()).toEqual(["-1"]);
    // A slow service: no second request while the first is unanswered.
    await tick(6000);
    expect(asked()).toEqual(["-1"]);
    answers[0].resolve({ utterances: [line(1, "one"), line(2, "two")], cursor: 2 });
    await tick(1499);
    expect(asked()).toHaveLength(1);
    await tick(1);
    expect(asked()).toEqual(["-1", "2"]);
    // An answer that overlaps and names an older cursor.
    answers[1].resolve({ utterances: [line(2, "two"), line(3, "three")], cursor: 1 });
    await tick(1500);
    expect(asked()).toEqual(["-1", "2", "2"]);
    expect(screen.getAllByText(/^(one|two|three)$/).map((e) => e.textContent)).toEqual(["one", "two", "three"]);
    const last = fake.callsTo("GET /api/meetings/:id/transcript")[2];
    unmount();
    expect(last.signal?.aborted).toBe(true);
    await tick(10000);
    expect(asked()).toHaveLength(3);
  });

  it("shows a failure once and keeps the lines, then goes on", async () => {
    let n = 0;
    setup({
      "GET /api/meetings/:id/transcript": () =>
        n++ === 1 ? fail(500, { error: "store busy" }) : { utterances: n === 1 ? [line(1, "kept")] : [], cursor: 1 },
    });
    await tick(0);
    await tick(1500);
    screen.getByText("Couldn’t load new transcript lines: store busy. Retrying…");
    screen.getByText("kept");
    await tick(1500);
    expect(screen.queryByText(/Couldn’t load new transcript lines/)).toBeNull();
  });
});

// user-event waits on real timers.
describe("live view controls", () => {
  beforeEach(() => {
    vi.useRealTimers();
  });

  it("ending asks first and sends one request however often confirm is pressed", async () => {
    const end = deferred<{ status: "ok" }>();
    const { fake, ended } = setup({
      "GET /api/meetings/:id/transcript": { utterances: [], cursor: 0 },
      "POST /api/meetings/:id/end": () => end.promise,
    });
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "End meeting" }));
    const dialog = await screen.findByRole("alertdialog");
    const confirm = dialog.querySelectorAll("button")[1];
    await user.click(confirm);
    await user.click(confirm);
    expect(fake.callsTo("POST /api/meetings/:id/end")).toHaveLength(1);
    end.resolve({ status: "ok" });
    await vi.waitFor(() => expect(ended).toHaveLength(1));
    expect(ended.map((m) => [m.id, typeof m.ended_at])).toEqual([["live1", "string"]]);
  });

  it("the ended meeting is the one the service holds after the end, with what it recorded while draining", async () => {
    const gaps: Meeting["live_gaps"] = [{ from: "2026-03-01T09:00:04Z", to: "2026-03-01T09:00:09Z", cause: "ended" }];
    const { ended } = setup({
      "GET /api/meetings/:id/transcript": { utterances: [], cursor: 0 },
      "POST /api/meetings/:id/end": { status: "ok" },
      "GET /api/meetings/:id": { ...meeting, ended_at: "2026-03-01T09:00:10Z", live_gaps: gaps },
    });
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "End meeting" }));
    const dialog = await screen.findByRole("alertdialog");
    await user.click(dialog.querySelectorAll("button")[1]);
    await vi.waitFor(() => expect(ended).toHaveLength(1));
    expect(ended[0].ended_at).toBe("2026-03-01T09:00:10Z");
    expect(ended[0].live_gaps).toEqual(gaps);
  });

  it("ending with the service stopped says why and keeps the dialog", async () => {
    const { ended } = setup({
      "GET /api/meetings/:id/transcript": { utterances: [], cursor: 0 },
      "POST /api/meetings/:id/end": unreachable,
    });
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "End meeting" }));
    const dialog = await screen.findByRole("alertdialog");
    await user.click(dialog.querySelectorAll("button")[1]);
    await within(dialog).findByText("Couldn’t end the meeting: Failed to fetch");
    expect(dialog.querySelectorAll("button")[1].disabled).toBe(false);
    expect(ended).toHaveLength(0);
  });

  it("an end the service could not save says so, keeps the meeting live, and a later end works", async () => {
    let saved = false;
    const { fake, ended } = setup({
      "GET /api/meetings/:id/transcript": { utterances: [], cursor: 0 },
      "GET /api/meetings/:id/levels": () =>
        saved
          ? { ...quiet, engine: { state: "streaming" } }
          : {
              ...quiet,
              engine: { state: "streaming" },
              capture_error: "can't save the recording: No space left on device",
              capture_error_kind: "write_failed",
            },
      "POST /api/meetings/:id/end": () =>
        saved
          ? { status: "ok" }
          : fail(500, { error: "can't save the end of the meeting: No space left on device", code: "end_not_saved" }),
    });
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "End meeting" }));
    const dialog = await screen.findByRole("alertdialog");
    await user.click(dialog.querySelectorAll("button")[1]);
    await within(dialog).findByText(
      "The meeting wasn’t ended: can't save the end of the meeting: No space left on device. It goes on as before; end it again once saving works.",
    );
    expect(ended).toHaveLength(0);
    // The live view tells what the full disk does to the recording, never that nothing captures the meeting.
    expect(screen.queryByText(/left open when Parlox quit/)).toBeNull();
    await screen.findByText(
      /can't save the recording: No space left on device\. Recording goes on as soon as saving works again\./,
    );
    saved = true;
    await user.click(dialog.querySelectorAll("button")[1]);
    await vi.waitFor(() => expect(ended).toHaveLength(1));
    expect(fake.callsTo("POST /api/meetings/:id/end")).toHaveLength(2);
  });

  it("a stored size off the list counts as 16 and steps to 17", async () => {
    window.localStorage.setItem("parlox.prefs.live.fontSize", "19");
    setup({ "GET /api/meetings/:id/transcript": { utterances: [line(1, "sized")], cursor: 1 } });
    await screen.findByText("sized");
    expect(screen.getByText("sized").parentElement?.style.fontSize).toBe("16px");
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "Larger text" }));
    expect(screen.getByText("sized").parentElement?.style.fontSize).toBe("17px");
    expect(window.localStorage.getItem("parlox.prefs.live.fontSize")).toBe("17");
  });

  it("with computer audio unsupported, Ctrl+2 switches nothing; Ctrl+3 neither", async () => {
    const { fake } = setup({ "GET /api/meetings/:id/transcript": { utterances: [], cursor: 0 } });
    await vi.waitFor(() => expect(fake.callsTo("GET /api/audio/sources")).toHaveLength(1));
    const user = userEvent.setup();
    await user.keyboard("{Control>}2{/Control}{Control>}3{/Control}");
    expect(fake.callsTo("POST /api/meetings/:id/source")).toHaveLength(0);
  });
});

describe("levels", () => {
  it("holds the drop warning for 5 s after a counter rises, and shows no signal from the start", async () => {
    let dropped = 0;
    setup({
      "GET /api/meetings/:id/transcript": { utterances: [], cursor: 0 },
      "GET /api/meetings/:id/levels": () => ({ ...quiet, dropped_ticks: dropped }),
    });
    await tick(0);
    screen.getByText("No signal");
    expect(screen.queryByText(/Some audio is being lost/)).toBeNull();
    dropped = 1;
    await tick(200);
    screen.getByText(/Some audio is being lost/);
    await tick(4700);
    screen.getByText(/Some audio is being lost/);
    await tick(400);
    expect(screen.queryByText(/Some audio is being lost/)).toBeNull();
  });

  it("a page opened on a meeting that lost audio earlier warns only about drops it sees happen", async () => {
    // Every counter already stands above zero when the page opens.
    const earlier = (n: number): LevelsAnswer => ({
      dropped_ticks: 3 + n,
      mic: { rms: 0, peak: 0.5, dropped_chunks: 7, dropped_samples: 5600 },
      system: { rms: 0, peak: 0.5, dropped_chunks: 2, dropped_samples: 1600 },
    });
    let levels: () => LevelsAnswer | ReturnType<typeof fail> = () => earlier(0);
    setup({
      "GET /api/meetings/:id/transcript": { utterances: [], cursor: 0 },
      "GET /api/meetings/:id/levels": () => levels(),
    });
    await tick(0);
    await tick(1000);
    expect(screen.queryByText(/Some audio is being lost/)).toBeNull();
    // A failed read in between forgets nothing: the same counters are still old.
    levels = () => fail(500, { error: "busy" });
    await tick(200);
    levels = () => earlier(0);
    await tick(400);
    expect(screen.queryByText(/Some audio is being lost/)).toBeNull();
    levels = () => earlier(1);
    await tick(200);
    screen.getByText(/Some audio is being lost/);
  });

  it("the engine's error names a hint and offers the settings", async () => {
    setup({
      "GET /api/meetings/:id/transcript": { utterances: [], cursor: 0 },
      "GET /api/meetings/:id/levels": { ...quiet, engine: { state: "error", error: "key rejected" } },
    });
    await tick(0);
    screen.getByText("Transcription error");
    screen.getByText(/Transcription stopped working: key rejected\. Check your Soniox API key/);
  });

  it("says the engine reconnects while the service's connection is dialled again, and transcribes once it is back", async () => {
    let state: "reconnecting" | "streaming" = "reconnecting";
    setup({
      "GET /api/meetings/:id/transcript": { utterances: [], cursor: 0 },
      "GET /api/meetings/:id/levels": () => ({
        ...quiet,
        engine: { state, error: "soniox: connection closed: connection reset by peer" },
      }),
    });
    await tick(0);
    screen.getByText("Reconnecting…");
    expect(screen.queryByText("Transcription error")).toBeNull();
    expect(screen.queryByText(/Transcription stopped working/)).toBeNull();
    state = "streaming";
    await tick(400);
    screen.getByText("Transcribing");
  });
});

describe("transcription behind the recording", () => {
  it("says how far behind while it is far enough to matter, and nothing once it keeps up", async () => {
    let behind = 93400;
    setup({
      "GET /api/meetings/:id/transcript": { utterances: [], cursor: 0 },
      "GET /api/meetings/:id/levels": () => ({
        ...quiet,
        engine: { state: "streaming", behind_ms: behind, unsent_ms: 0 },
      }),
    });
    await tick(0);
    screen.getByText(
      "Transcription is 1 min 33 s behind the recording, so lines show up late. The recording keeps all the audio.",
    );
    screen.getByText("Transcribing");
    behind = 45000;
    await tick(200);
    screen.getByText(/^Transcription is 45 s behind the recording/);
    // A slow engine's normal pace is not news.
    behind = 12000;
    await tick(200);
    expect(screen.queryByText(/behind the recording/)).toBeNull();
  });

  it("says that audio isn't reaching the service, and for how long, while the stream is still on", async () => {
    let unsent = 88000;
    setup({
      "GET /api/meetings/:id/transcript": { utterances: [], cursor: 0 },
      "GET /api/meetings/:id/levels": () => ({
        ...quiet,
        engine: { state: "streaming", behind_ms: unsent + 30000, unsent_ms: unsent },
      }),
    });
    await tick(0);
    screen.getByText(
      "Audio isn’t reaching the transcription service: none of the last 1 min 28 s has been sent. The recording keeps all the audio.",
    );
    // Not "Transcribing", and the lag it causes is not news of its own.
    screen.getByText("Not working");
    expect(screen.queryByText("Transcribing")).toBeNull();
    expect(screen.queryByText(/behind the recording/)).toBeNull();
    // A write that waits a moment is no stall.
    unsent = 2500;
    await tick(200);
    expect(screen.queryByText(/isn’t reaching/)).toBeNull();
    screen.getByText("Transcribing");
  });
});

describe("translation", () => {
  it("says while lines are saved untranslated, and why, until the translator answers again", async () => {
    let translator: LevelsAnswer["translator"] = { error: "no answer within 10 s" };
    setup({
      "GET /api/meetings/:id/transcript": { utterances: [], cursor: 0 },
      "GET /api/meetings/:id/levels": () => ({ ...quiet, engine: { state: "streaming" }, translator }),
    });
    await tick(0);
    screen.getByText(
      "Translation is paused: no answer within 10 s. Lines are saved without a translation until the translator answers again.",
    );
    screen.getByText("Transcribing");
    translator = undefined;
    await tick(5000);
    expect(screen.queryByText(/Translation is paused/)).toBeNull();
  });
});

describe("a translator slower than speech", () => {
  it("shows each line at once, its translation once it comes, and says when translation can't keep up", async () => {
    let n = 0;
    setup({
      "GET /api/meetings/:id/transcript": (req) =>
        ++n === 1
          ? { utterances: [], cursor: 0, waiting: [line(1, "one"), line(2, "two")] }
          : req.query.get("cursor") === "0"
            ? { utterances: [{ ...line(1, "one"), translated: "eins" }], cursor: 1, waiting: [line(2, "two")] }
            : { utterances: [line(2, "two")], cursor: 2 },
      "GET /api/meetings/:id/levels": () => ({
        ...quiet,
        engine: { state: "streaming" },
        translator: { behind: true, untranslated: 3 },
      }),
    });
    await tick(0);
    expect(screen.getAllByText(/^(one|two)$/).map((e) => e.textContent)).toEqual(["one", "two"]);
    expect(screen.queryByText("eins")).toBeNull();
    screen.getByText(
      "Translation can’t keep up with the speech: 3 lines so far are saved without a translation, so that lines show up without delay. Transcribing the recording again after the meeting translates them.",
    );
    await tick(1500);
    await tick(0);
    screen.getByText("eins");
    expect(screen.getAllByText(/^(one|two)$/).map((e) => e.textContent)).toEqual(["one", "two"]);
    await tick(1500);
    expect(screen.getAllByText(/^(one|two)$/).map((e) => e.textContent)).toEqual(["one", "two"]);
  });
});

describe("capture problems", () => {
  const noPipeline = { error: "no live pipeline for this meeting", code: "no_live_pipeline" };
  const cases: {
    name: string;
    shown?: Meeting;
    levels: () => LevelsAnswer | ReturnType<typeof fail>;
    alert: string;
    settings: boolean;
    endOffered: boolean;
    // The meters that say their input is gone.
    lost?: string[];
  }[] = [
    {
      name: "a reloaded meeting whose capture never started",
      shown: {
        ...meeting,
        capture_error: "Couldn't open microphone: sound server: Connection refused",
        capture_error_kind: "device_unavailable",
      },
      levels: () =>
        fail(404, {
          ...noPipeline,
          capture_error: "Couldn't open microphone: sound server: Connection refused",
          capture_error_kind: "device_unavailable",
        }),
      alert: "Not recording: Couldn't open microphone: sound server: Connection refused",
      settings: true,
      endOffered: true,
    },
    {
      name: "an open meeting the service runs no capture for",
      levels: () => fail(404, noPipeline),
      alert: "Not recording: Parlox isn’t capturing this meeting (it may have been left open when Parlox quit).",
      settings: false,
      endOffered: true,
    },
    {
      name: "an open meeting the service names as captured by nothing",
      levels: () =>
        fail(404, {
          ...noPipeline,
          capture_error: "nothing is capturing this meeting (it may have been left open when Parlox quit)",
          capture_error_kind: "not_capturing",
        }),
      alert: "Not recording: Parlox isn’t capturing this meeting (it may have been left open when Parlox quit).",
      settings: false,
      endOffered: true,
    },
    {
      name: "the sound server went away",
      levels: () => ({
        ...quiet,
        engine: { state: "streaming" },
        capture_error: "the sound server stopped — reconnecting…",
        capture_error_kind: "sound_server_lost",
      }),
      alert: "Not recording: the sound server stopped — reconnecting…",
      settings: false,
      endOffered: false,
      lost: ["Mic"],
    },
    {
      name: "the microphone missing and the computer's output removed too",
      shown: { ...meeting, audio_source: "both" },
      levels: () => ({
        dropped_ticks: 0,
        mic: { rms: 0, peak: 0, dropped_chunks: 0, dropped_samples: 0 },
        system: { rms: 0, peak: 0, dropped_chunks: 0, dropped_samples: 0 },
        engine: { state: "streaming" },
        capture_error:
          "the chosen microphone isn't connected — waiting for it…; the computer's audio output was disconnected — waiting for it to come back…",
        capture_error_kind: "inputs_lost",
      }),
      alert:
        "Not recording: the microphone isn’t connected and the computer’s audio output was disconnected — waiting for them…",
      settings: true,
      endOffered: false,
      lost: ["Mic", "Computer"],
    },
    {
      name: "the disk is full",
      levels: () => ({
        ...quiet,
        capture_error: "can't save the recording: No space left on device",
        capture_error_kind: "write_failed",
      }),
      alert:
        "Not recording: can't save the recording: No space left on device. Recording goes on as soon as saving works again.",
      settings: false,
      endOffered: false,
    },
  ];
  it.each(cases)("$name: says so instead of recording, and clears once it records", async (c) => {
    let broken = true;
    setup(
      {
        "GET /api/meetings/:id/transcript": { utterances: [], cursor: 0 },
        "GET /api/meetings/:id/levels": () => (broken ? c.levels() : { ...quiet, engine: { state: "streaming" } }),
      },
      c.shown,
    );
    await tick(0);
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain(c.alert);
    expect(within(alert).queryByRole("button", { name: "Open settings" }) !== null).toBe(c.settings);
    expect(within(alert).queryByRole("button", { name: "End this meeting" }) !== null).toBe(c.endOffered);
    screen.getByText("Not recording", { selector: "p" });
    expect(screen.queryByText("Recording", { selector: "p" })).toBeNull();
    expect(screen.queryByText(/Listening…/)).toBeNull();
    screen.getByText("Not listening right now. Lines show up here once recording works again.");
    // Nothing records, so nothing is transcribed, whatever the engine's own state.
    expect(screen.queryByText("Transcribing")).toBeNull();
    screen.getByText("Not recording", { selector: "[role=status]" });
    const lostMeters = screen
      .queryAllByRole("meter")
      .filter((m) => m.parentElement?.textContent?.includes("Disconnected"))
      .map((m) => m.getAttribute("aria-label"));
    expect(lostMeters).toEqual(c.lost ?? []);
    broken = false;
    await tick(200);
    expect(screen.queryByRole("alert")).toBeNull();
    screen.getByText("Recording", { selector: "p" });
    screen.getByText(/Listening…/);
    screen.getByText("Transcribing");
  });
});

describe("one input of two lost", () => {
  const both: Meeting = { ...meeting, audio_source: "both" };
  const level = (peak: number) => ({ rms: peak / 2, peak, dropped_chunks: 0, dropped_samples: 0 });
  const cases = [
    {
      name: "the microphone pulled out",
      levels: {
        dropped_ticks: 0,
        mic: level(0),
        system: level(0.4),
        engine: { state: "streaming" },
        capture_error: "the microphone was disconnected — waiting for it to come back…",
        capture_error_kind: "mic_lost",
        still_recording: "system",
      } satisfies LevelsAnswer,
      header: "Recording computer audio only",
      alert: "Still recording computer audio: the microphone isn’t connected — waiting for it…",
      lostMeter: "Mic",
    },
    {
      name: "the output's monitor gone",
      levels: {
        dropped_ticks: 0,
        mic: level(0.4),
        system: level(0),
        engine: { state: "streaming" },
        capture_error: "the computer's audio output was disconnected — waiting for it to come back…",
        capture_error_kind: "system_lost",
        still_recording: "mic",
      } satisfies LevelsAnswer,
      header: "Recording the microphone only",
      alert:
        "Still recording the microphone: the computer’s audio output was disconnected — waiting for it to come back…",
      lostMeter: "Computer",
    },
  ];
  it.each(cases)("$name: says what is lost and what still records, and clears once both record", async (c) => {
    let lost = true;
    setup(
      {
        "GET /api/meetings/:id/transcript": { utterances: [line(1, "still heard")], cursor: 1 },
        "GET /api/meetings/:id/levels": () =>
          lost ? c.levels : { dropped_ticks: 0, mic: level(0.4), system: level(0.4), engine: { state: "streaming" } },
      },
      both,
    );
    await tick(0);
    screen.getByText(c.header, { selector: "p" });
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe(c.alert + "Open settings");
    expect(screen.queryByText(/Not recording/)).toBeNull();
    screen.getByText("Transcribing");
    screen.getByText("still heard");
    // The lost input's meter says so; the other one shows its level.
    const meters = screen.getAllByRole("meter");
    const lostMeter = meters.find((m) => m.getAttribute("aria-label") === c.lostMeter);
    expect(lostMeter?.parentElement?.textContent).toContain("Disconnected");
    expect(screen.getAllByText("Disconnected")).toHaveLength(1);
    lost = false;
    await tick(200);
    expect(screen.queryByRole("alert")).toBeNull();
    screen.getByText("Recording", { selector: "p" });
    expect(screen.queryByText("Disconnected")).toBeNull();
  });

  it("opened in a new window, the meeting's answer tells it before the first levels answer", async () => {
    setup(
      {
        "GET /api/meetings/:id/transcript": { utterances: [], cursor: 0 },
        "GET /api/meetings/:id/levels": () => new Promise<LevelsAnswer>(() => {}),
      },
      {
        ...both,
        capture_error: "the microphone was disconnected — waiting for it to come back…",
        capture_error_kind: "mic_lost",
        still_recording: "system",
      },
    );
    await tick(0);
    screen.getByText("Recording computer audio only", { selector: "p" });
    screen.getByText(/Listening…/);
  });
});
