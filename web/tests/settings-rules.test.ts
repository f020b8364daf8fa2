import { describe, expect, it } from "vitest";
import { addressAccepted, type AddressKind } from "@/lib/addresses";
import {
  cleanName,
  keyCheckError,
  optionCardId,
  splitProfileList,
  summaryReadiness,
  transcriptionReadiness,
  translationReadiness,
} from "@/lib/settingsRules";
import type { Settings, SttStatus, SummaryStatus } from "@/lib/types";

describe("service addresses", () => {
  it.each<[string, AddressKind, boolean]>([
    ["http://127.0.0.1:8080", "whisper", true],
    ["  http://localhost:8080/inference  ", "whisper", true],
    ["http://[::1]:8080", "whisper", true],
    ["http://127.8.9.10", "whisper", true],
    ["https://whisper.example.com", "whisper", true],
    // Servers elsewhere on the network, over plain http too.
    ["http://192.168.1.20:8080", "whisper", true],
    ["http://127.0.0.1.example.com", "whisper", true],
    ["http://whisper.lan:8080/", "whisper", true],
    ["http://[fd00::20]:8080", "whisper", true],
    ["127.0.0.1:8080", "whisper", false],
    ["ftp://127.0.0.1", "whisper", false],
    ["http://", "whisper", false],
    ["wss://stt-rt.soniox.com/transcribe-websocket", "soniox", true],
    ["ws://localhost:9000", "soniox", true],
    ["ws://stt.example.com", "soniox", true],
    ["ws://10.0.0.7:9000/ws", "soniox", true],
    ["http://10.0.0.7:9000/ws", "soniox", false],
    ["https://stt-rt.soniox.com", "soniox", false],
    ["http://127.0.0.1:11434", "ollama", true],
    ["http://ollama.lan:11434", "ollama", true],
    ["ws://ollama.lan:11434", "ollama", false],
    ["http://192.168.1.30:1234/v1", "llm", true],
    ["http://user@192.168.1.30:1234/v1", "llm", false],
    ["https://api.example.com/v1", "llm", true],
    ["https://user:pw@api.example.com/v1", "llm", false],
    ["https://api.example.com/v1?x=1", "llm", false],
    ["https://api.example.com/v1#top", "llm", false],
    ["http://localhost:1234/v1", "llm", true],
  ])("%j as %s: %s", (text, kind, ok) => {
    expect(addressAccepted(text, kind)).toBe(ok);
  });
});

describe("profile lists", () => {
  it.each<[string, boolean, string[]]>([
    ["Alex,  A.   Nguyen ;Al\nLexi", false, ["Alex", "A. Nguyen", "Al", "Lexi"]],
    ["A@Example.com; b@EXAMPLE.com", true, ["a@example.com", "b@example.com"]],
    [" , ;\n", false, []],
  ])("%j", (text, emails, want) => {
    expect(splitProfileList(text, emails)).toEqual(want);
  });

  it("collapses the white space of a name", () => {
    expect(cleanName("  Lan \t Anh  ")).toBe("Lan Anh");
  });
});

describe("key check messages and card ids", () => {
  it.each([
    ['{"error":{"message":"Invalid API key","code":401}}', "Invalid API key"],
    ['status 401: {"message":"bad token"}', "bad token"],
    ["connection refused", "connection refused"],
    ['{"error":"no message member"}', '{"error":"no message member"}'],
    ["", undefined],
  ])("%j", (error, want) => {
    expect(keyCheckError(error)).toBe(want);
  });

  it.each([
    ["setup-summaries", "parlox-cloud", "setup-summaries-parlox-cloud"],
    ["model", "qwen3.5:9b", "model-qwen3-5-9b"],
  ])("%s / %s", (group, value, id) => {
    expect(optionCardId(group, value)).toBe(id);
  });
});

describe("readiness rows of the set-up cards", () => {
  const stt = {
    default_engine: "deepgram",
    whisper: { ready: false, reason: "The Whisper server does not answer." },
    soniox: { ready: true },
    deepgram: { ready: true },
    elevenlabs: { ready: false, reason: "x" },
    speechmatics: { ready: false },
    gladia: { ready: false },
  } satisfies SttStatus;

  it.each<[string, Settings, string, SttStatus | undefined, object]>([
    [
      "a cloud engine without its key",
      {},
      "deepgram",
      stt,
      { state: "not-ready", text: "Add your Deepgram API key.", action: { section: "transcription" } },
    ],
    [
      "a keyed engine, status not read yet",
      { deepgram_api_key_set: true },
      "deepgram",
      undefined,
      { state: "checking" },
    ],
    ["a keyed engine that is ready", { deepgram_api_key_set: true }, "deepgram", stt, { state: "ready" }],
    [
      "whisper down",
      {},
      "whisper",
      stt,
      { state: "not-ready", text: "The Whisper server does not answer.", action: { labelKey: "getStarted.setUp" } },
    ],
  ])("transcription: %s", (_n, settings, engine, status, want) => {
    expect(transcriptionReadiness(settings, engine, status)).toMatchObject(want);
  });

  it.each<[string, Settings, string, Parameters<typeof translationReadiness>[2], object]>([
    ["none with Soniox", { engine: "soniox" }, "none", undefined, { state: "ready" }],
    ["none with Whisper", { engine: "whisper" }, "none", undefined, { state: "not-ready" }],
    [
      "a status of another provider",
      {},
      "google",
      {
        provider: "ollama",
        ready: true,
        ollama_reachable: true,
        live_model: { name: "a", installed: true },
        batch_model: { name: "b", installed: true },
      },
      { state: "checking" },
    ],
    [
      "google without key",
      {},
      "google",
      { provider: "google", ready: false },
      { state: "not-ready", text: "Add your Google Translate API key.", action: { section: "translation" } },
    ],
  ])("translation: %s", (_n, settings, choice, status, want) => {
    expect(translationReadiness(settings, choice, status)).toMatchObject(want);
  });

  const summary = (over: Partial<SummaryStatus>): SummaryStatus => ({
    provider: "parlox-cloud",
    ready: false,
    ollama: { reachable: true, model: "qwen3.5:9b", installed: false },
    cloud: { logged_in: false, consent: false },
    openai: { configured: false },
    ...over,
  });

  it.each<[string, string, SummaryStatus | undefined, object]>([
    ["no status yet", "ollama", undefined, { state: "checking" }],
    ["signed out", "parlox-cloud", summary({}), { state: "not-ready", action: { kind: "section", section: "cloud" } }],
    [
      "signed in without consent",
      "parlox-cloud",
      summary({ reason: "Allow it.", cloud: { logged_in: true, consent: false } }),
      { state: "not-ready", text: "Allow it.", action: { kind: "consent" } },
    ],
    [
      "ollama without a reason",
      "ollama",
      summary({ provider: "ollama" }),
      { state: "not-ready", text: "Not set up yet.", action: { section: "summaries" } },
    ],
    ["ready", "openai", summary({ provider: "openai", ready: true }), { state: "ready" }],
  ])("summaries: %s", (_n, choice, status, want) => {
    expect(summaryReadiness(choice, status)).toMatchObject(want);
  });
});
