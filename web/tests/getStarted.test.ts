import { describe, expect, it } from "vitest";
import { cardShown, getStartedItems, hiddenAfter, type HiddenState, type Read } from "@/lib/getStarted";
import type { Settings, SttStatus, SummaryStatus, TranslationStatus } from "@/lib/types";

const engine = (ready: boolean, reason?: string) => ({ ready, ...(reason ? { reason } : {}) });

function stt(defaultEngine: string, whisper: boolean, soniox = false): SttStatus {
  return {
    default_engine: defaultEngine,
    whisper: engine(whisper, whisper ? undefined : "The Whisper server isn't responding."),
    soniox: engine(soniox, soniox ? undefined : "Add a Soniox API key."),
    deepgram: engine(false),
    elevenlabs: engine(false),
    speechmatics: engine(false),
    gladia: engine(false),
  };
}

function summary(ready: boolean, reason = ""): SummaryStatus {
  return {
    provider: "ollama",
    ready,
    ...(reason ? { reason } : {}),
    ollama: { reachable: true, model: "qwen3.5:9b", installed: ready },
    cloud: { logged_in: false, consent: false },
    openai: { configured: false },
  };
}

const settings = (provider: string, engineId = "whisper"): Settings => ({
  setup: "custom",
  engine: engineId,
  translate: { provider },
});
const ollamaStatus = (ready: boolean, reachable = true): TranslationStatus => ({
  provider: "ollama",
  ready,
  ollama_reachable: reachable,
  live_model: { name: "a", installed: ready },
  batch_model: { name: "b", installed: ready },
});

const none: Read<never> = {};
const failed: Read<never> = { error: "Request failed (status 500)." };

describe("get-started readiness", () => {
  const cases: {
    name: string;
    stt: Read<SttStatus>;
    summary: Read<SummaryStatus>;
    settings?: Settings;
    translation: Read<TranslationStatus>;
    want: [string, string, string];
    reasons?: [string?, string?, string?];
  }[] = [
    {
      name: "nothing answered yet",
      stt: none,
      summary: none,
      translation: none,
      want: ["checking", "checking", "checking"],
    },
    {
      name: "failed reads are unknown",
      stt: failed,
      summary: failed,
      settings: settings("ollama"),
      translation: failed,
      want: ["unknown", "unknown", "unknown"],
    },
    {
      name: "the default engine's entry decides, with its reason",
      stt: { data: stt("whisper", false, true) },
      summary: { data: summary(false, "Ollama is not running.") },
      settings: settings("ollama"),
      translation: { data: ollamaStatus(false, false) },
      want: ["not-ready", "not-ready", "not-ready"],
      reasons: [
        "The Whisper server isn't responding.",
        "Ollama is not running.",
        "Ollama isn’t running. Install it, or open it if it’s installed.",
      ],
    },
    {
      name: "a cloud default engine that is ready",
      stt: { data: stt("soniox", false, true) },
      summary: { data: summary(true) },
      settings: settings("ollama"),
      translation: { data: ollamaStatus(true) },
      want: ["ready", "ready", "ready"],
    },
    {
      name: "a default engine missing from the answer is not ready",
      stt: { data: { ...stt("whisper", true), default_engine: "vosk" } },
      summary: { data: summary(true) },
      settings: settings("ollama"),
      translation: { data: ollamaStatus(true) },
      want: ["not-ready", "ready", "ready"],
    },
    {
      name: "no translator with an engine that translates itself",
      stt: { data: stt("soniox", false, true) },
      summary: { data: summary(true) },
      settings: settings("none", "soniox"),
      translation: none,
      want: ["ready", "ready", "ready"],
    },
    {
      name: "no translator with Whisper",
      stt: { data: stt("whisper", true) },
      summary: { data: summary(true) },
      settings: settings("none"),
      translation: none,
      want: ["ready", "ready", "not-ready"],
    },
    {
      name: "an answer for another translator keeps checking",
      stt: { data: stt("whisper", true) },
      summary: { data: summary(true) },
      settings: settings("google"),
      translation: { data: ollamaStatus(true) },
      want: ["ready", "ready", "checking"],
    },
  ];
  it.each(cases)("$name", (c) => {
    const items = getStartedItems(c.stt, c.summary, c.settings, c.translation);
    expect(items.map((i) => i.state)).toEqual(c.want);
    if (c.reasons) expect(items.map((i) => i.reason)).toEqual(c.reasons);
  });

  it("the translation row leads to Setup without a translator, else to Translation", () => {
    const section = (provider: string) =>
      getStartedItems(none, none, settings(provider), none).find((i) => i.id === "translation")?.section;
    expect(section("none")).toBe("setup");
    expect(section("google")).toBe("translation");
  });
});

describe("when the get-started card shows", () => {
  const items = (transcription: string, summaries: string) =>
    getStartedItems(
      transcription === "checking"
        ? none
        : transcription === "unknown"
          ? failed
          : { data: stt("whisper", transcription === "ready") },
      summaries === "checking" ? none : { data: summary(summaries === "ready") },
      undefined,
      none,
    );
  const cases: [string, string, HiddenState, boolean][] = [
    ["checking", "not-ready", null, false],
    ["not-ready", "checking", null, false],
    ["ready", "ready", null, false],
    ["not-ready", "ready", null, true],
    ["ready", "not-ready", null, true],
    ["unknown", "ready", null, true],
    // Hidden while transcription was not ready: stays hidden.
    ["not-ready", "not-ready", "not-ready", false],
    // Hidden while it was ready: back as soon as transcription is not ready.
    ["ready", "not-ready", "ready", false],
    ["not-ready", "ready", "ready", true],
  ];
  it.each(cases)("transcription %s, summaries %s, hidden %s: %s", (tr, su, hidden, want) => {
    expect(cardShown(items(tr, su), hidden)).toBe(want);
  });

  it("a card hidden while transcription was not ready counts as hidden while ready once it is", () => {
    expect(hiddenAfter("not-ready", false)).toBe("not-ready");
    expect(hiddenAfter("not-ready", true)).toBe("ready");
    expect(hiddenAfter("ready", false)).toBe("ready");
    expect(hiddenAfter(null, true)).toBe(null);
    // Once turned, a later loss of transcription shows the card again.
    expect(cardShown(items("not-ready", "ready"), hiddenAfter("not-ready", true))).toBe(true);
  });
});
