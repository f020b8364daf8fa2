// The Ollama models the page offers by name: the summary presets with the
// memory they need, the download sizes of the known models, and the progress
// of a model download. Every function here is pure.
import type { MessageKey } from "@/i18n";

export interface SummaryPreset {
  model: string;
  // Label when the computer's memory is known, and when it is not.
  plainKey: MessageKey;
  labelKey: MessageKey;
  needGb: number;
  needKey: MessageKey;
}

export const summaryPresets: readonly SummaryPreset[] = [
  {
    model: "qwen3.5:4b",
    plainKey: "settings.summaries.presetLightPlain",
    labelKey: "settings.summaries.presetLight",
    needGb: 8,
    needKey: "settings.summaries.presetNeeds8",
  },
  {
    model: "qwen3.5:9b",
    plainKey: "settings.summaries.presetStandard",
    labelKey: "settings.summaries.presetRecommended",
    needGb: 16,
    needKey: "settings.summaries.presetNeeds16",
  },
  {
    model: "gemma4:12b",
    plainKey: "settings.summaries.presetStandardAlt",
    labelKey: "settings.summaries.presetAlsoRecommended",
    needGb: 16,
    needKey: "settings.summaries.presetNeeds16",
  },
  {
    model: "qwen3.5:27b",
    plainKey: "settings.summaries.presetBestPlain",
    labelKey: "settings.summaries.presetBest",
    needGb: 32,
    needKey: "settings.summaries.presetNeeds32",
  },
];

const downloadSizes: Readonly<Record<string, number>> = {
  "translategemma:4b": 3.3,
  "translategemma:12b": 8.1,
  "qwen3.5:4b": 3.4,
  "qwen3.5:9b": 6.6,
  "gemma4:12b": 7.6,
  "qwen3.5:27b": 17,
};

export function summaryPresetOf(model: string | null | undefined): SummaryPreset | undefined {
  return summaryPresets.find((p) => p.model === model);
}

// A preset fits when the memory is at least 85% of what it needs.
export function presetFits(preset: SummaryPreset, ramGb: number): boolean {
  return ramGb >= 0.85 * preset.needGb;
}

// The fitting preset with the largest need (the first among equals).
export function recommendedPreset(ramGb: number | null | undefined): SummaryPreset | undefined {
  if (typeof ramGb !== "number") return undefined;
  let best: SummaryPreset | undefined;
  for (const p of summaryPresets) {
    if (presetFits(p, ramGb) && (!best || p.needGb > best.needGb)) best = p;
  }
  return best;
}

export function downloadSize(model: string | null | undefined): number | undefined {
  const name = (model ?? "").trim();
  return Object.hasOwn(downloadSizes, name) ? downloadSizes[name] : undefined;
}

// "3.4 GB", "17 GB": whole numbers from 10 upwards, one decimal below.
export function sizeText(gb: number): string {
  const n = gb >= 10 ? Math.round(gb) : Math.round(gb * 10) / 10;
  return `${n} GB`;
}

// True when a download of `sizeGb` (decimal GB) would not fit the free disk
// (reported in GiB) with half a GiB to spare.
export function diskShortfall(sizeGb: number | undefined, freeDiskGb: number | null | undefined): boolean {
  if (sizeGb === undefined || typeof freeDiskGb !== "number") return false;
  return (sizeGb * 1e9) / 2 ** 30 + 0.5 > freeDiskGb;
}

// ---- model download progress ---------------------------------------------

export interface PullState {
  running: boolean;
  percent?: number;
  // The catalogue text of the status line, and the percent it shows.
  statusKey?: MessageKey;
  error?: string;
}

export const pullIdle: PullState = { running: false };

export function pullStarted(): PullState {
  return { running: true, statusKey: "settings.translation.pullingStarting" };
}

// The state after one line of the download's answer, read as sent (unchecked).
export function pullLine(state: PullState, line: unknown): PullState {
  if (line === null || typeof line !== "object") return state;
  const l = line as Record<string, unknown>;
  if (typeof l.error === "string") return { running: false, percent: state.percent, error: l.error };
  if (typeof l.status !== "string") return state;
  const m = /(\d+(?:\.\d+)?)\s*%/.exec(l.status);
  if (m) return { running: true, percent: Math.round(Number(m[1])), statusKey: "settings.translation.pullingPercent" };
  return {
    running: true,
    percent: state.percent,
    statusKey:
      state.percent === undefined ? "settings.translation.pullingPreparing" : "settings.translation.pullingFinishing",
  };
}

// The state once the answer ended without an error line.
export function pullEnded(state: PullState): PullState {
  if (state.error !== undefined) return state;
  return { running: false, percent: state.percent, statusKey: "settings.translation.pullingDone" };
}
