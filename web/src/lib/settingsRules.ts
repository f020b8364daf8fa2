// Pure rules of the settings pages: profile lists, key check messages,
// option card ids and the readiness rows of the set-up cards.

import { translate, type MessageKey } from "@/i18n";
import {
  hasEngineKey,
  isCloudEngine,
  needsTranslatorText,
  providerLabel,
  translatesItself,
  translationNotReadyReason,
} from "./options";
import type { Settings, SttStatus, SummaryStatus, TranslationStatus } from "./types";

// Collapses runs of white space and trims the ends.
export function cleanName(text: string): string {
  return text.replace(/\s+/gu, " ").trim();
}

// Splits at commas, semicolons and line breaks; each part cleaned, empty
// parts dropped; e-mails lower-cased.
export function splitProfileList(text: string, emails = false): string[] {
  return text
    .split(/[,;\r\n]+/u)
    .map((p) => cleanName(p))
    .filter((p) => p !== "")
    .map((p) => (emails ? p.toLowerCase() : p));
}

// The text a refused key check shows: a JSON error with a "message" member
// (at any depth) shows only that member.
export function keyCheckError(error: string | undefined): string | undefined {
  if (!error) return undefined;
  const start = error.indexOf("{");
  if (start >= 0) {
    try {
      const found = findMessage(JSON.parse(error.slice(start)));
      if (found) return found;
    } catch {
      // Not JSON: the text as it is.
    }
  }
  return error;
}

function findMessage(v: unknown): string | undefined {
  if (v === null || typeof v !== "object") return undefined;
  const o = v as Record<string, unknown>;
  if (typeof o.message === "string" && o.message.trim()) return o.message;
  for (const child of Object.values(o)) {
    const m = findMessage(child);
    if (m) return m;
  }
  return undefined;
}

// The element id of an option card: group, a hyphen, and the value with every
// character but letters, digits and hyphens turned into a hyphen.
export function optionCardId(group: string, value: string): string {
  return `${group}-${value.replace(/[^A-Za-z0-9-]/g, "-")}`;
}

// ---- readiness of the set-up cards -----------------------------------------

export type Readiness = "checking" | "ready" | "not-ready";

// Where a readiness row's button leads.
export type ReadinessAction =
  { kind: "section"; section: string; labelKey: MessageKey } | { kind: "consent"; labelKey: MessageKey };

export interface ReadinessRow {
  state: Readiness;
  text?: string;
  action?: ReadinessAction;
}

const setUp = (section: string): ReadinessAction => ({ kind: "section", section, labelKey: "getStarted.setUp" });

export function transcriptionReadiness(
  settings: Settings | null | undefined,
  engine: string,
  stt: SttStatus | undefined,
): ReadinessRow {
  if (isCloudEngine(engine) && !hasEngineKey(settings, engine)) {
    return {
      state: "not-ready",
      text: translate("setup.status.addEngineKey", { provider: providerLabel(engine) }),
      action: { kind: "section", section: "transcription", labelKey: "settings.transcription.addKey" },
    };
  }
  const entry = stt
    ? (stt as unknown as Record<string, { ready: boolean; reason?: string } | undefined>)[engine]
    : undefined;
  if (!entry || typeof entry !== "object") return { state: "checking" };
  if (entry.ready) return { state: "ready" };
  return { state: "not-ready", text: entry.reason, action: setUp("transcription") };
}

export function translationReadiness(
  settings: Settings | null | undefined,
  choice: string,
  status: TranslationStatus | undefined,
): ReadinessRow {
  if (choice === "none") {
    return translatesItself(settings?.engine)
      ? { state: "ready" }
      : { state: "not-ready", text: needsTranslatorText(settings?.engine) };
  }
  if (!status || status.provider !== choice) return { state: "checking" };
  if (status.ready) return { state: "ready" };
  return { state: "not-ready", text: translationNotReadyReason(status), action: setUp("translation") };
}

export function summaryReadiness(choice: string, status: SummaryStatus | undefined): ReadinessRow {
  if (!status || status.provider !== choice) return { state: "checking" };
  if (status.ready) return { state: "ready" };
  const text = status.reason || translate("setup.status.notReadyFallback");
  if (choice === "parlox-cloud" && !status.cloud.logged_in) {
    return {
      state: "not-ready",
      text,
      action: { kind: "section", section: "cloud", labelKey: "settings.summaries.openCloudSync" },
    };
  }
  if (choice === "parlox-cloud" && !status.cloud.consent) {
    return { state: "not-ready", text, action: { kind: "consent", labelKey: "setup.status.allow" } };
  }
  return { state: "not-ready", text, action: setUp("summaries") };
}
