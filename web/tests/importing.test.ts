import { describe, expect, it } from "vitest";
import { durationText, engineBlock, engineInUse, isWavFile, titleFromFile } from "@/lib/importing";
import type { Settings } from "@/lib/types";

const wav = { name: "Standup.WAV", type: "" };
const mp3 = { name: "standup.mp3", type: "audio/mpeg" };

describe("import file facts", () => {
  it.each([
    [{ name: "a.wav", type: "" }, true],
    [{ name: "A.WaV", type: "" }, true],
    [{ name: "recording", type: "audio/wav" }, true],
    [{ name: "a.wav.mp3", type: "audio/mpeg" }, false],
    [{ name: "wav", type: "" }, false],
  ])("%o is WAV: %s", (file, want) => {
    expect(isWavFile(file)).toBe(want);
  });

  it.each([
    ["team call.2026.m4a", "team call.2026"],
    ["noextension", "noextension"],
    [".hidden", ".hidden"],
  ])("title of %s is %s", (name, want) => {
    expect(titleFromFile(name)).toBe(want);
  });

  it.each([
    [29, "0 min"],
    [90, "2 min"],
    [59 * 60 + 29, "59 min"],
    [59 * 60 + 31, "1 h 0 min"],
    [3 * 3600 + 5 * 60, "3 h 5 min"],
  ])("%d seconds read as %s", (seconds, want) => {
    expect(durationText(seconds)).toBe(want);
  });
});

describe("engines that can import a file", () => {
  const keyed: Settings = { setup: "custom", engine: "whisper", deepgram_api_key_set: true };
  const all = ["soniox", "deepgram", "elevenlabs", "speechmatics", "gladia", "whisper"];
  const cases: {
    name: string;
    engine: string;
    settings: Settings | null;
    file: typeof wav | null;
    offered: string[];
    want: string | undefined;
  }[] = [
    { name: "Whisper reads WAV", engine: "whisper", settings: keyed, file: wav, offered: all, want: undefined },
    {
      name: "Whisper with another file names a keyed engine",
      engine: "whisper",
      settings: keyed,
      file: mp3,
      offered: all,
      want: "On this computer only reads .wav files. Use Cloud (Deepgram) for this file, or convert it to WAV first.",
    },
    {
      name: "Whisper with another file and no key names the first other engine",
      engine: "whisper",
      settings: { setup: "custom" },
      file: mp3,
      offered: all,
      want: "On this computer only reads .wav files. Use Cloud (Soniox) for this file, or convert it to WAV first.",
    },
    {
      name: "Whisper alone says to convert",
      engine: "whisper",
      settings: { setup: "selfhost" },
      file: mp3,
      offered: ["whisper"],
      want: "On this computer only reads .wav files. Convert this file to WAV first, or add a key for a cloud provider.",
    },
    {
      name: "a cloud engine without a key",
      engine: "soniox",
      settings: keyed,
      file: mp3,
      offered: all,
      want: "Cloud (Soniox) needs a Soniox API key. Add one in Settings → Transcription.",
    },
    {
      name: "a cloud engine with its key",
      engine: "deepgram",
      settings: keyed,
      file: mp3,
      offered: all,
      want: undefined,
    },
    {
      name: "keys are not judged while the settings are unknown",
      engine: "soniox",
      settings: null,
      file: mp3,
      offered: all,
      want: undefined,
    },
  ];
  it.each(cases)("$name", (c) => {
    expect(engineBlock(c.engine, c.settings, c.file, c.offered)).toBe(c.want);
  });

  it.each([
    ["the chosen engine when usable", "whisper", ["soniox", "whisper"], ["whisper", "soniox"], "whisper"],
    ["else the first usable", "whisper", ["soniox", "whisper"], ["soniox"], "soniox"],
    ["else the chosen when offered", "whisper", ["soniox", "whisper"], [], "whisper"],
    ["else the first offered", "gladia", ["soniox", "whisper"], [], "soniox"],
  ])("%s", (_name, chosen, offered, usable, want) => {
    expect(engineInUse(chosen, offered, (e) => usable.includes(e))).toBe(want);
  });
});
