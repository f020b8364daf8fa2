// Rules of the get-started card on the meeting list: the readiness of
// transcription, summaries and translation, and when the card shows.
import type { MessageKey } from "@/i18n";
import { needsTranslatorText, translatesItself, translationNotReadyReason } from "./options";
import type { Settings, SttStatus, SummaryStatus, TranslationStatus } from "./types";

export type ItemState = "checking" | "unknown" | "ready" | "not-ready";
export type ItemId = "transcription" | "summaries" | "translation";

export interface GetStartedItem {
  id: ItemId;
  titleKey: MessageKey;
  need: "required" | "recommended" | "optional";
  descKey: MessageKey;
  section: string;
  state: ItemState;
  reason?: string;
}

// A status as read: its answer, or the failure of the read.
export interface Read<T> {
  data?: T;
  error?: string;
}

function stateOf<T>(read: Read<T>, ready: (d: T) => { ready: boolean; reason?: string } | null) {
  if (read.data !== undefined) {
    const r = ready(read.data);
    if (r) return { state: r.ready ? ("ready" as const) : ("not-ready" as const), reason: r.ready ? "" : r.reason };
  }
  if (read.error !== undefined) return { state: "unknown" as const };
  return { state: "checking" as const };
}

export function getStartedItems(
  stt: Read<SttStatus>,
  summary: Read<SummaryStatus>,
  settings: Settings | undefined,
  translation: Read<TranslationStatus>,
): GetStartedItem[] {
  const transcription = stateOf(stt, (s) => {
    const entry = (s as unknown as Record<string, { ready?: boolean; reason?: string } | undefined>)[s.default_engine];
    return { ready: entry?.ready === true, reason: entry?.reason };
  });
  const summaries = stateOf(summary, (s) => ({ ready: s.ready, reason: s.reason }));
  const provider = settings?.translate?.provider;
  let translated: { state: ItemState; reason?: string } = { state: "checking" };
  if (settings && provider === "none") {
    translated = translatesItself(settings.engine)
      ? { state: "ready" }
      : { state: "not-ready", reason: needsTranslatorText(settings.engine) };
  } else if (settings) {
    translated = stateOf(translation, (s) =>
      s.provider === provider ? { ready: s.ready, reason: s.ready ? "" : translationNotReadyReason(s) } : null,
    );
    // An answer for another provider than the configured one counts as none.
    if (translated.state === "unknown" && translation.data !== undefined) translated = { state: "checking" };
  }
  return [
    {
      id: "transcription",
      titleKey: "settings.nav.transcription",
      need: "required",
      descKey: "getStarted.transcriptionDesc",
      section: "transcription",
      ...transcription,
    },
    {
      id: "summaries",
      titleKey: "settings.nav.summaries",
      need: "recommended",
      descKey: "getStarted.summariesDesc",
      section: "summaries",
      ...summaries,
    },
    {
      id: "translation",
      titleKey: "settings.nav.translation",
      need: "optional",
      descKey: "getStarted.translationDesc",
      section: provider === "none" ? "setup" : "translation",
      ...translated,
    },
  ];
}

// What "parlox.prefs.getStarted.hidden" holds: hidden while transcription was
// not ready ("not-ready"), or while it was ("ready").
export type HiddenState = "not-ready" | "ready" | null;

export function readHidden(stored: string | null): HiddenState {
  return stored === "not-ready" || stored === "ready" ? stored : null;
}

// The stored state once transcription's readiness is known: a card hidden
// while transcription was not ready counts as hidden while ready as soon as
// it is.
export function hiddenAfter(hidden: HiddenState, transcriptionReady: boolean): HiddenState {
  return hidden === "not-ready" && transcriptionReady ? "ready" : hidden;
}

// The card shows once transcription and summaries have answered (or failed),
// when one of them is not ready and the user has not hidden it.
export function cardShown(items: readonly GetStartedItem[], hidden: HiddenState): boolean {
  const transcription = items.find((i) => i.id === "transcription");
  const summaries = items.find((i) => i.id === "summaries");
  if (!transcription || !summaries) return false;
  if (transcription.state === "checking" || summaries.state === "checking") return false;
  if (transcription.state === "ready" && summaries.state === "ready") return false;
  if (hidden === "not-ready") return false;
  if (hidden === "ready") return transcription.state !== "ready";
  return true;
}
