import { describe, expect, it } from "vitest";
import { ApiError, RefineError } from "@/lib/api";
import {
  canJump,
  flowsErrorText,
  itemEvidence,
  liveGapTexts,
  meetingSeconds,
  refineErrorText,
  skippedReasonText,
  transcriptSourceOf,
  translationFailedText,
} from "@/lib/meetingDetail";
import type { Analysis, Meeting } from "@/lib/types";

const refine = (status: number, kind: string, error = "not set up", extra = {}) =>
  new RefineError(status, { error, kind, ...extra });

describe("refine errors", () => {
  const cases: { name: string; err: unknown; setup?: string; engine?: string; want: RegExp }[] = [
    {
      name: "not ready",
      err: refine(503, "summary_not_ready", "Ollama isn't running"),
      want: /^Summaries aren’t set up yet\. Ollama isn't running\. Fix this/,
    },
    {
      name: "quota with a reset time",
      err: refine(429, "quota_exceeded", "q", { reset_at: "2026-03-02T00:00:00Z" }),
      want: /Try again after .*2026/,
    },
    {
      name: "quota without one, cloud set-up",
      err: refine(429, "quota_exceeded"),
      setup: "cloud",
      want: /after tomorrow, or use your own AI provider/,
    },
    { name: "summary failed", err: refine(502, "summary_failed"), want: /^Parlox couldn’t write the summary/ },
    {
      name: "gone",
      err: new ApiError(404, { error: "meeting not found", code: "meeting_not_found" }),
      want: /no longer exists/,
    },
    {
      name: "still recording",
      err: new ApiError(409, { error: "x", code: "meeting_active" }),
      want: /still recording/,
    },
    { name: "no audio", err: new ApiError(409, { error: "x", code: "no_audio" }), want: /no saved recording/ },
    {
      name: "an answer without a transcript is not the Whisper server being down",
      err: new ApiError(502, { error: "whisper server: the answer has no segments", code: "no_transcript" }),
      want: /^The earlier transcript was kept: whisper server: the answer has no segments\.$/,
    },
    {
      name: "nothing heard",
      err: new ApiError(502, {
        error: "the transcription holds no speech, so the earlier refined transcript (2 lines) is kept",
        code: "nothing_heard",
      }),
      want: /^The earlier transcript was kept: the transcription holds no speech, so the earlier refined transcript \(2 lines\) is kept\.$/,
    },
    {
      name: "translations that would be lost",
      err: new ApiError(502, {
        error: "translation failed: ollama: status 500; 1 of 2 lines could not be translated, so the earlier …",
        code: "translation_failed",
      }),
      want: /^The earlier transcript was kept: translation failed: ollama: status 500; 1 of 2 lines/,
    },
    {
      name: "Whisper down as this service's HTTP client words it",
      err: new ApiError(502, {
        error: "Failed to connect to 127.0.0.1 port 8178 after 0 ms: Couldn't connect to server",
      }),
      want: /Whisper server\) isn’t responding/,
    },
    {
      name: "Whisper gone while it transcribed",
      err: new ApiError(500, { error: "Empty reply from server" }),
      want: /Whisper server\) isn’t responding/,
    },
    {
      name: "Whisper reset the connection",
      err: new ApiError(500, { error: "Recv failure: Connection reset by peer" }),
      want: /Whisper server\) isn’t responding/,
    },
    {
      name: "Whisper named",
      err: new ApiError(502, { error: "whisper server: status 500" }),
      want: /Whisper server\) isn’t responding/,
    },
    {
      name: "a refused connection with the cloud set-up is generic",
      err: new ApiError(502, { error: "connection refused" }),
      setup: "cloud",
      want: /^Couldn’t create the summary: connection refused\. Try again\.$/,
    },
    {
      name: "a cloud engine that cannot be reached is not the Whisper server",
      err: new ApiError(500, {
        error: "Failed to connect to api.soniox.com port 443 after 9 ms: Couldn't connect to server",
      }),
      engine: "soniox",
      want: /^Couldn’t create the summary: Failed to connect to api\.soniox\.com/,
    },
    {
      name: "another kind is generic",
      err: refine(400, "weird", "Odd..."),
      want: /^Couldn’t create the summary: Odd\. Try again\.$/,
    },
  ];
  it.each(cases)("$name", (c) => {
    expect(refineErrorText(c.err, c.setup, c.engine)).toMatch(c.want);
  });
});

describe("what a refine's translator could not do", () => {
  it("says nothing when it did not fail, else the reason and the counts", () => {
    expect(translationFailedText(undefined)).toBe("");
    expect(
      translationFailedText({ error: "ollama: status 500", lines: 30, translated: 0, kept: 28, untranslated: 2 }),
    ).toBe(
      "The translation failed: ollama: status 500. Of 30 lines, 28 kept their earlier translation and 2 have none.",
    );
  });
});

describe("why an improve left the summary", () => {
  it.each([
    ["summary_not_ready", undefined, "Summaries aren’t set up yet."],
    ["consent_required", undefined, "Summaries aren’t set up yet."],
    ["summary_failed", undefined, "Parlox couldn’t write the summary this time. Try again in a moment."],
    ["quota_exceeded", "cloud", /^Today’s free summaries are used up\. Try again after tomorrow, or use your own/],
    ["Ollama isn't running.", undefined, "Ollama isn't running."],
    ["model missing", undefined, "model missing."],
  ])("%s", (reason, setup, want) => {
    expect(skippedReasonText(reason, setup)).toMatch(want);
  });
});

describe("flows errors", () => {
  const cases: { name: string; err: unknown; want: RegExp }[] = [
    { name: "not ready", err: refine(503, "summary_not_ready", "No model"), want: /^No model\. You can change this/ },
    { name: "quota", err: refine(429, "quota_exceeded"), want: /after tomorrow/ },
    { name: "failed", err: refine(502, "summary_failed"), want: /./ },
    { name: "consent", err: refine(403, "consent_required", "Consent needed"), want: /^Consent needed\.$/ },
    { name: "gone", err: new ApiError(404, {}), want: /no longer exists/ },
    { name: "conflict", err: new ApiError(409, { error: "Still recording" }), want: /^Still recording\.$/ },
    { name: "other", err: new Error("boom"), want: /^Couldn’t look for processes: boom\. Try again\.$/ },
  ];
  it.each(cases)("$name", (c) => {
    expect(flowsErrorText(c.err)).toMatch(c.want);
  });
});

describe("analysis sources", () => {
  const made = (transcript?: string) => ({ generated: { transcript } }) as Analysis;
  it.each([
    ["live", "live", true],
    ["v2", "v2", true],
    ["v1", "best", false],
    [undefined, "best", false],
  ] as const)("an analysis of %s reads %s", (from, source, jump) => {
    expect(transcriptSourceOf(made(from))).toBe(source);
    expect(canJump(made(from))).toBe(jump);
  });

  it("links document items only when the analysis lists as many, with matching text", () => {
    const found = [
      { text: "Ship", evidence: [3] },
      { text: "Hire", evidence: [5] },
    ];
    expect(itemEvidence([{ text: " Ship it " }, { text: "Fire" }], found)).toEqual([[3], null]);
    expect(itemEvidence([{ text: "Ship" }], found)).toEqual([null]);
    expect(itemEvidence(undefined, found)).toEqual([]);
  });

  it.each([
    ["2026-03-01T09:00:00Z", "2026-03-01T10:30:00Z", 5400],
    ["2026-03-01T09:00:00Z", "2026-03-01T09:00:00Z", 0],
    ["2026-03-01T09:00:00Z", undefined, 0],
    ["garbage", "2026-03-01T09:00:00Z", 0],
  ])("meeting length %s to %s is %d s", (s, e, want) => {
    expect(meetingSeconds(s, e)).toBe(want);
  });
});

describe("stretches without live lines", () => {
  const m: Meeting = { id: "m1", title: "Sync", started_at: "2026-03-01T09:00:00Z", ended_at: "2026-03-01T10:05:00Z" };
  const gap = (from: string, to: string, cause: string, error?: string) => ({
    from: `2026-03-01T${from}Z`,
    to: `2026-03-01T${to}Z`,
    cause,
    error,
  });
  it.each([
    { name: "none", gaps: undefined, refinedWith: undefined, want: [] },
    {
      name: "each cause in words, the service's reason with it, times into the meeting",
      gaps: [
        gap("09:01:07", "09:02:40.2", "behind"),
        gap("09:10:00", "09:10:08", "failed", "whisper server: status 500"),
        gap("09:20:00", "09:20:30", "failed"),
        gap("09:30:00", "09:31:00", "not_sent", "deepgram: connection closed: 4001 out of credit"),
        gap("09:59:57.5", "10:05:00", "ended"),
        gap("10:04:00", "10:04:10", "some_new_cause"),
      ],
      refinedWith: undefined,
      want: [
        "1:07–2:40: transcription couldn’t keep up",
        "10:00–10:08: the transcription service failed (whisper server: status 500)",
        "20:00–20:30: the transcription service failed",
        "30:00–31:00: the audio didn’t reach the transcription service (deepgram: connection closed: 4001 out of credit)",
        "59:58–1:05:00: the meeting ended before it was transcribed",
        "1:04:00–1:04:10: not transcribed live",
      ],
    },
    {
      name: "a sleep and steps of the clock are told where they happened in the recording",
      gaps: [
        gap("09:00:41", "09:00:41", "asleep", "3725s"),
        gap("09:01:00", "09:01:00", "clock_moved", "-600s"),
        gap("09:02:00", "09:02:00", "clock_moved", "3600s"),
        gap("09:03:00", "09:03:00", "asleep", "a while"),
      ],
      refinedWith: undefined,
      want: [
        "0:41: the computer was asleep (1:02:05)",
        "1:00: the clock moved (10:00 back)",
        "2:00: the clock moved (1:00:00 forward)",
      ],
    },
    {
      name: "a stretch the recording could not save, with and without the reason",
      gaps: [
        gap("09:05:00", "09:05:40", "not_saved", "can't save the recording: No space left on device"),
        gap("09:07:00", "09:07:10", "not_saved"),
      ],
      refinedWith: undefined,
      want: [
        "5:00–5:40: the recording couldn’t be saved (can't save the recording: No space left on device), so it holds silence here",
        "7:00–7:10: the recording couldn’t be saved, so it holds silence here",
      ],
    },
    {
      name: "a stretch whose times do not read is left out",
      gaps: [gap("09:01:00", "09:00:30", "behind"), { from: "soon", to: "later", cause: "behind" }],
      refinedWith: undefined,
      want: [],
    },
    {
      name: "nothing once the recording was transcribed again",
      gaps: [gap("09:01:07", "09:02:40", "behind")],
      refinedWith: "whisper",
      want: [],
    },
  ])("$name", ({ gaps, refinedWith, want }) => {
    expect(liveGapTexts({ ...m, live_gaps: gaps, refined_with: refinedWith })).toEqual(want);
  });
});
