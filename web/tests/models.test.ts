import { describe, expect, it } from "vitest";
import {
  diskShortfall,
  downloadSize,
  presetFits,
  pullEnded,
  pullLine,
  pullStarted,
  recommendedPreset,
  sizeText,
  summaryPresets,
  type PullState,
} from "@/lib/models";

describe("summary presets against the computer's memory", () => {
  it.each([
    // memory, fitting models, recommended
    [16, ["qwen3.5:4b", "qwen3.5:9b", "gemma4:12b"], "qwen3.5:9b"],
    [13.6, ["qwen3.5:4b", "qwen3.5:9b", "gemma4:12b"], "qwen3.5:9b"],
    [13.5, ["qwen3.5:4b"], "qwen3.5:4b"],
    [6, [], undefined],
    [6.8, ["qwen3.5:4b"], "qwen3.5:4b"],
    [64, ["qwen3.5:4b", "qwen3.5:9b", "gemma4:12b", "qwen3.5:27b"], "qwen3.5:27b"],
  ])("%s GB", (ram, fitting, recommended) => {
    expect(summaryPresets.filter((p) => presetFits(p, ram)).map((p) => p.model)).toEqual(fitting);
    expect(recommendedPreset(ram)?.model).toBe(recommended);
  });

  it("recommends nothing while the memory is unknown", () => {
    expect(recommendedPreset(undefined)).toBeUndefined();
  });
});

describe("download sizes", () => {
  it.each([
    ["qwen3.5:9b", 6.6, "6.6 GB"],
    [" qwen3.5:27b ", 17, "17 GB"],
    ["translategemma:4b", 3.3, "3.3 GB"],
    ["translategemma:12b", 8.1, "8.1 GB"],
    ["llama3:8b", undefined, undefined],
    ["toString", undefined, undefined],
  ])("%j", (model, size, text) => {
    expect(downloadSize(model)).toBe(size);
    if (size !== undefined) expect(sizeText(size)).toBe(text);
  });

  it.each([
    [3.44, "3.4 GB"],
    [9.96, "10 GB"],
    [10.4, "10 GB"],
    [120.6, "121 GB"],
  ])("sizeText(%s)", (gb, text) => {
    expect(sizeText(gb)).toBe(text);
  });

  it.each([
    // size in GB, free disk in GiB, short?
    [6.6, 6.5, true],
    [6.6, 6.7, false],
    [17, 16.3, true],
    [undefined, 1, false],
    [6.6, undefined, false],
  ])("%s GB on %s free: short %s", (size, free, short) => {
    expect(diskShortfall(size, free)).toBe(short);
  });
});

describe("model download progress", () => {
  const run = (lines: unknown[], end = true): PullState => {
    let s = pullStarted();
    for (const l of lines) s = pullLine(s, l);
    return end && s.running ? pullEnded(s) : s;
  };

  it.each<[string, unknown[], PullState]>([
    ["no lines at all", [], { running: false, statusKey: "settings.translation.pullingDone" }],
    [
      "a percent, then a line without one",
      [{ status: "pulling manifest" }, { status: "pulling abc: 45%" }, { status: "verifying digest" }],
      { running: false, percent: 45, statusKey: "settings.translation.pullingDone" },
    ],
    [
      "an error line ends it",
      [{ status: "pulling 10%" }, { error: "model not found" }, { status: "ignored 90%" }],
      { running: false, percent: 10, error: "model not found" },
    ],
    [
      "lines of other shapes are ignored",
      [null, 3, { other: 1 }],
      { running: false, statusKey: "settings.translation.pullingDone" },
    ],
  ])("%s", (_name, lines, want) => {
    let s = pullStarted();
    for (const l of lines) {
      if (s.error !== undefined) break;
      s = pullLine(s, l);
    }
    expect(s.error !== undefined ? s : pullEnded(s)).toEqual(want);
  });

  it.each<[unknown[], PullState]>([
    [[{ status: "pulling manifest" }], { running: true, statusKey: "settings.translation.pullingPreparing" }],
    [[{ status: "12.6 % done" }], { running: true, percent: 13, statusKey: "settings.translation.pullingPercent" }],
    [
      [{ status: "45%" }, { status: "writing manifest" }],
      { running: true, percent: 45, statusKey: "settings.translation.pullingFinishing" },
    ],
  ])("while running: %j", (lines, want) => {
    expect(run(lines, false)).toEqual(want);
  });
});
