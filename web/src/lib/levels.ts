// What the status row makes of the levels answers: when each input last had
// a signal, and whether audio was dropped since the last answer. The counters
// are the meeting's totals since its capture began, so the first answer only
// sets where they stand: drops from before the page opened are not news.
import { translate } from "@/i18n";
import type { LevelsAnswer } from "./types";

export const signalPeak = 0.01;
export const noSignalMs = 4000;
export const dropHoldMs = 5000;

export interface LevelsMemory {
  lastSignal: { mic: number; system: number };
  // The last counters seen; null until the first answer.
  counters: number[] | null;
}

export function newLevelsMemory(): LevelsMemory {
  // No signal yet: "no signal" shows from the start.
  return { lastSignal: { mic: -Infinity, system: -Infinity }, counters: null };
}

function countersOf(a: LevelsAnswer): number[] {
  return [
    a.dropped_ticks ?? 0,
    a.mic?.dropped_chunks ?? 0,
    a.mic?.dropped_samples ?? 0,
    a.system?.dropped_chunks ?? 0,
    a.system?.dropped_samples ?? 0,
  ];
}

// Takes one answer; true when a drop counter rose since the last one.
export function takeLevels(mem: LevelsMemory, a: LevelsAnswer, now: number): boolean {
  if ((a.mic?.peak ?? 0) > signalPeak) mem.lastSignal.mic = now;
  if ((a.system?.peak ?? 0) > signalPeak) mem.lastSignal.system = now;
  const next = countersOf(a);
  const last = mem.counters;
  const rose = last !== null && next.some((n, i) => n > last[i]);
  mem.counters = next;
  return rose;
}

export function clampPeak(p: number | undefined): number {
  if (p === undefined || !Number.isFinite(p)) return 0;
  return Math.min(1, Math.max(0, p));
}

// Transcription this far behind the recording is said: below it, lines come
// about as late as a slow engine's normal pace makes them.
export const behindNoticeMs = 20000;

// How far transcription is behind, when it is far enough to say; else null.
export function behindMs(a: LevelsAnswer | null | undefined): number | null {
  const ms = a?.engine?.behind_ms;
  return typeof ms === "number" && Number.isFinite(ms) && ms >= behindNoticeMs ? ms : null;
}

// Audio that has waited this long to be written is said not to reach the
// transcription service (it stopped reading, say).
export const unsentNoticeMs = 5000;

// How long audio has not reached the transcription service, when it is long
// enough to say; else null.
export function unsentMs(a: LevelsAnswer | null | undefined): number | null {
  const ms = a?.engine?.unsent_ms;
  return typeof ms === "number" && Number.isFinite(ms) && ms >= unsentNoticeMs ? ms : null;
}

// A lag in words: "45 s", "1 min 33 s".
export function lagText(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return translate("statusRow.lagSeconds", { seconds: s });
  return translate("statusRow.lagMinutes", { minutes: Math.floor(s / 60), seconds: s % 60 });
}
