import { describe, expect, it } from "vitest";
import { setUiLanguage } from "@/i18n";
import {
  choiceChange,
  currentChoices,
  defaultEngineOf,
  effectiveTranslation,
  engineIdsFor,
  engineKeyPatch,
  engineUsable,
  fileCost,
  isOffered,
  languageName,
  languageOptions,
  lockedReason,
  needsTranslatorText,
  optionKeySet,
  optionOf,
  optionsFor,
  preferredKeyedEngine,
  presetPatch,
  privacyText,
  providerLabel,
  sortedLanguageCodes,
  translationNotReadyReason,
} from "@/lib/options";
import type { Settings } from "@/lib/types";

describe("file costs", () => {
  it.each([
    ["speechmatics", 5400, "1.13"],
    ["soniox", 5400, "0.15"],
    ["deepgram", 3600, "0.26"],
    ["gladia", 0, "0.00"],
    ["elevenlabs", 1800, "0.10"],
    ["whisper", 3600, "0.00"],
  ])("%s for %d s is $%s", (engine, seconds, want) => {
    expect(fileCost(engine, seconds)).toBe(want);
  });
});

describe("offered options", () => {
  it("offers engines by set-up", () => {
    expect(engineIdsFor("selfhost")).toEqual(["whisper"]);
    expect(engineIdsFor("cloud")).toEqual(["soniox", "deepgram", "elevenlabs", "speechmatics", "gladia"]);
    expect(engineIdsFor("custom")).toHaveLength(6);
    expect(engineIdsFor("")).toHaveLength(6);
    expect(optionsFor("cloud", "summaries").map((o) => o.id)).toEqual(["parlox-cloud", "openai"]);
    expect(optionsFor("selfhost", "translation").map((o) => o.id)).toEqual(["ollama"]);
    expect(isOffered("cloud", "translation", "ollama")).toBe(false);
    expect(optionOf("summaries", "ollama")?.descKey).toBe("setup.options.ollamaSummaryDesc");
  });

  it("falls back to Whisper for anything but a cloud engine", () => {
    expect(defaultEngineOf("deepgram")).toBe("deepgram");
    expect(defaultEngineOf("")).toBe("whisper");
    expect(defaultEngineOf("toString")).toBe("whisper");
    expect(defaultEngineOf(undefined)).toBe("whisper");
  });

  it("knows which keys are stored", () => {
    const s: Settings = {
      setup: "custom",
      engine: "gladia",
      deepgram_api_key_set: true,
      gladia_api_key_set: true,
      llm_api_key_set: true,
      translate: { google_api_key_set: false },
    };
    expect(engineUsable(s, "soniox")).toBe(false);
    expect(engineUsable(s, "deepgram")).toBe(true);
    expect(engineUsable(s, "whisper")).toBe(true);
    expect(preferredKeyedEngine(s)).toBe("gladia");
    expect(preferredKeyedEngine({ ...s, engine: "whisper" })).toBe("deepgram");
    expect(preferredKeyedEngine({ ...s, setup: "selfhost" })).toBeUndefined();
    expect(optionKeySet(s, optionOf("translation", "llm")!)).toBe(true);
    expect(optionKeySet(s, optionOf("translation", "google")!)).toBe(false);
    expect(optionKeySet(s, optionOf("summaries", "openai")!)).toBe(true);
    expect(optionKeySet(s, optionOf("summaries", "ollama")!)).toBe(false);
    expect(engineKeyPatch("soniox", "k")).toEqual({ soniox_api_key: "k" });
  });
});

describe("choices", () => {
  it("moves a preset to custom when a choice leaves its side", () => {
    expect(choiceChange({ setup: "selfhost" }, "translation", "google")).toEqual({
      translate: { provider: "google" },
      setup: "custom",
    });
    expect(choiceChange({ setup: "selfhost" }, "translation", "ollama")).toEqual({ translate: { provider: "ollama" } });
    expect(choiceChange({ setup: "custom" }, "summaries", "parlox-cloud")).toEqual({
      summary: { provider: "parlox-cloud" },
    });
  });

  it("turns translation off for an engine that translates itself", () => {
    expect(choiceChange({ setup: "cloud" }, "transcription", "soniox")).toEqual({
      engine: "soniox",
      translate: { provider: "none" },
    });
    expect(choiceChange({ setup: "cloud" }, "transcription", "whisper")).toEqual({
      engine: "whisper",
      setup: "custom",
    });
  });

  it("builds presets", () => {
    expect(presetPatch("cloud")).toEqual({
      setup: "cloud",
      engine: "soniox",
      translate: { provider: "none" },
      summary: { provider: "parlox-cloud" },
    });
    expect(presetPatch("selfhost")).toEqual({
      setup: "selfhost",
      engine: "whisper",
      translate: { provider: "ollama" },
      summary: { provider: "ollama" },
    });
    expect(presetPatch("custom")).toEqual({ setup: "custom" });
  });

  it("reads the current choices", () => {
    expect(
      currentChoices({ engine: "soniox", translate: { provider: "google" }, summary: { provider: "openai" } }),
    ).toEqual({
      transcription: "soniox",
      translation: "none",
      summaries: "openai",
    });
    expect(effectiveTranslation({ engine: "deepgram", translate: { provider: "google" } })).toBe("google");
  });

  it("explains locked and missing translation", () => {
    expect(lockedReason({ engine: "soniox" }, "translation", "google")).toBe(
      "Soniox translates on its own, so its translation is always used.",
    );
    expect(lockedReason({ engine: "soniox" }, "translation", "none")).toBeUndefined();
    expect(lockedReason({ engine: "deepgram" }, "translation", "google")).toBeUndefined();
    expect(needsTranslatorText("nothing")).toBe(
      "Whisper doesn’t translate on its own, so meetings aren’t translated. Choose a translation provider, or use Soniox.",
    );
    expect(translationNotReadyReason({ provider: "ollama", ollama_reachable: true })).toBe(
      "The translation model isn’t downloaded yet.",
    );
    expect(translationNotReadyReason({ provider: "llm" })).toBe("Choose your AI provider and add its API key.");
    expect(translationNotReadyReason(null)).toBe("Not set up yet.");
  });

  it("labels providers and privacy", () => {
    expect(providerLabel("gladia")).toBe("Gladia");
    expect(providerLabel("mystery")).toBe("mystery");
    expect(privacyText("deepgram")).toBe("The audio is sent to Deepgram to be transcribed.");
    expect(privacyText("soniox")).toBe("The audio is uploaded to Soniox, processed, and deleted right after.");
  });
});

describe("languages", () => {
  it("has the 22 meeting languages", () => {
    expect(languageOptions).toHaveLength(22);
    expect(sortedLanguageCodes()).toHaveLength(22);
    expect(new Set(sortedLanguageCodes())).toEqual(new Set(languageOptions.map((l) => l.code)));
  });

  it("names languages in the interface language", () => {
    expect(languageName("de")).toBe("German");
    setUiLanguage("vi");
    expect(languageName("de")).toBe("Tiếng Đức");
    expect(languageName("xx-unknown")).toBe("xx-unknown");
  });
});
