// Rules of the meeting detail page: the texts of failed summaries and flow
// searches, the transcript source an analysis calls for, and which analysis
// items may link to their sources.
import { translate, type Translate } from "@/i18n";
import { ApiError, asSentence, errorText, RefineError } from "./api";
import { formatDateTime, formatDay } from "./format";
import { formatElapsed } from "./speakers";
import type {
  Analysis,
  AnalysisAction,
  AnalysisDecision,
  AnalysisTopic,
  LiveGap,
  Meeting,
  TranslationFailed,
  Utterance,
} from "./types";

function after(err: RefineError): string {
  return err.reset_at ? formatDateTime(err.reset_at) : translate("meetingDetail.tomorrow");
}

// Words of a Transcribe failure when the local Whisper server is not there: the
// service's own wording, and what its HTTP client says of a refused connection
// or of a server that went away while it transcribed.
const whisperDown =
  /whisper|inference|connection refused|dial tcp|couldn't connect to server|failed to connect|empty reply from server|connection reset/i;

// `engine` is the cloud engine an improve asked for: its failures are never
// the Whisper server's.
export function refineErrorText(err: unknown, setup: string | undefined, engine?: string): string {
  const message = errorText(err);
  if (err instanceof RefineError) {
    if (err.kind === "summary_not_ready")
      return translate("meetingDetail.refineNotReady", { reason: asSentence(message) });
    if (err.kind === "quota_exceeded") {
      return translate(setup === "cloud" ? "meetingDetail.refineQuotaCloud" : "meetingDetail.refineQuota", {
        after: after(err),
      });
    }
    if (err.kind === "summary_failed") return translate("meetingDetail.refineFailed");
  }
  if (err instanceof ApiError) {
    if (err.status === 404) return translate("meetingDetail.refineGone");
    // The service kept the earlier refined transcript; its message says why.
    if (err.code === "no_transcript" || err.code === "nothing_heard" || err.code === "translation_failed")
      return translate("meetingDetail.refineKept", { reason: asSentence(message) });
    if (err.code === "meeting_active") return translate("meetingDetail.refineStillRecording");
    if (err.code === "no_audio") return translate("meetingDetail.refineNoAudio");
  }
  if (setup !== "cloud" && !engine && whisperDown.test(message)) return translate("meetingDetail.refineWhisperDown");
  return translate("meetingDetail.refineGeneric", { error: asSentence(message) });
}

export function flowsErrorText(err: unknown): string {
  const message = errorText(err);
  if (err instanceof RefineError) {
    if (err.kind === "summary_not_ready") return translate("insights.flowsNotReady", { reason: asSentence(message) });
    if (err.kind === "quota_exceeded") return translate("insights.flowsQuota", { after: after(err) });
    if (err.kind === "summary_failed") return translate("insights.flowsFailed");
    if (err.kind === "consent_required") return asSentence(message);
  }
  if (err instanceof ApiError) {
    if (err.status === 404) return translate("meetingDetail.refineGone");
    if (err.status === 409) return asSentence(message);
  }
  return translate("insights.flowsGeneric", { error: asSentence(message) });
}

// Why an improve left the summary as it was: the service names the kind of
// the summary's failure ("summary_not_ready", …) or gives its text.
export function skippedReasonText(reason: string, setup: string | undefined): string {
  switch (reason) {
    case "summary_not_ready":
    case "consent_required":
      return translate("meetingDetail.summariesNotReady");
    case "summary_failed":
      return translate("meetingDetail.refineFailed");
    case "quota_exceeded":
      return translate(setup === "cloud" ? "meetingDetail.refineQuotaCloud" : "meetingDetail.refineQuota", {
        after: translate("meetingDetail.tomorrow"),
      });
    default:
      return asSentence(reason);
  }
}

// What a refine's answer says of a failed translator; empty when it did not fail.
export function translationFailedText(failed: TranslationFailed | undefined): string {
  if (!failed) return "";
  return translate("meetingDetail.translationFailed", {
    reason: asSentence(failed.error),
    lines: failed.lines,
    kept: failed.kept,
    untranslated: failed.untranslated,
  });
}

// Kinds of failure after which the settings page for summaries is offered.
export function offersSummarySettings(err: unknown): boolean {
  return err instanceof RefineError && (err.kind === "summary_not_ready" || err.kind === "quota_exceeded");
}

export type TranscriptSource = "live" | "v2" | "best";

export function transcriptSourceOf(analysis: Analysis | null | undefined): TranscriptSource {
  const t = analysis?.generated?.transcript;
  return t === "v2" ? "v2" : t === "live" ? "live" : "best";
}

// Sources can be followed only for an analysis of the live or the refined transcript.
export function canJump(analysis: Analysis | null | undefined): boolean {
  const t = analysis?.generated?.transcript;
  return t === "live" || t === "v2";
}

// The evidence of each document item, when the analysis lists the same items.
export function itemEvidence(
  docItems: readonly { text: string }[] | undefined,
  analysisItems: readonly { text: string; evidence: number[] | null }[] | null | undefined,
): (number[] | null)[] {
  const docs = docItems ?? [];
  const found = analysisItems ?? [];
  if (docs.length !== found.length) return docs.map(() => null);
  return docs.map((d, i) => (d.text.trim().startsWith(found[i].text.trim()) ? found[i].evidence : null));
}

// Seconds between start and end, 0 when either is not a time or the end is not later.
export function meetingSeconds(startedAt: string, endedAt: string | undefined): number {
  const s = Date.parse(startedAt);
  const e = endedAt ? Date.parse(endedAt) : NaN;
  if (Number.isNaN(s) || Number.isNaN(e) || e <= s) return 0;
  return (e - s) / 1000;
}

// The analysis item that a mind-map node's ref ("topic:t1", "decision:d2",
// "action:a1") names; any other kind, or an unknown id, names nothing.
export type AnalysisRef =
  | { kind: "topic"; item: AnalysisTopic }
  | { kind: "decision"; item: AnalysisDecision }
  | { kind: "action"; item: AnalysisAction };

export function resolveAnalysisRef(analysis: Analysis, ref: string | undefined): AnalysisRef | null {
  if (!ref) return null;
  const colon = ref.indexOf(":");
  if (colon < 0) return null;
  const kind = ref.slice(0, colon);
  const id = ref.slice(colon + 1);
  if (kind === "topic") {
    const item = analysis.topics?.find((x) => x.id === id);
    return item ? { kind, item } : null;
  }
  if (kind === "decision") {
    const item = analysis.decisions?.find((x) => x.id === id);
    return item ? { kind, item } : null;
  }
  if (kind === "action") {
    const item = analysis.actions?.find((x) => x.id === id);
    return item ? { kind, item } : null;
  }
  return null;
}

// The name of the analysis person with this key; without one, the key less a
// leading "person:".
export function personName(analysis: Analysis, key: string | undefined): string {
  if (!key) return "";
  const person = analysis.people?.find((p) => p.key === key);
  if (person?.name) return person.name;
  return key.startsWith("person:") ? key.slice("person:".length) : key;
}

// "Due …" with the due day, else with the due text as said, else nothing.
export function dueLabel(item: { due?: string; due_text?: string }, tr: Translate = translate): string {
  if (item.due) return tr("insights.dueDate", { date: formatDay(item.due) });
  if (item.due_text) return tr("insights.dueDate", { date: item.due_text });
  return "";
}

export function isSmallScreen(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(max-width: 639px)").matches;
}

// Why a stretch got no live lines, in words; the service's own reason in
// brackets where there is one.
function liveGapWhy(g: LiveGap): string {
  const error = g.error?.trim();
  switch (g.cause) {
    case "behind":
      return translate("meetingDetail.liveGaps.cause.behind");
    case "failed":
      return error
        ? translate("meetingDetail.liveGaps.cause.failedWith", { error })
        : translate("meetingDetail.liveGaps.cause.failed");
    case "not_sent":
      return error
        ? translate("meetingDetail.liveGaps.cause.notSentWith", { error })
        : translate("meetingDetail.liveGaps.cause.not_sent");
    case "ended":
      return translate("meetingDetail.liveGaps.cause.ended");
    case "not_saved":
      return error
        ? translate("meetingDetail.liveGaps.cause.notSavedWith", { error })
        : translate("meetingDetail.liveGaps.cause.not_saved");
    default:
      return translate("meetingDetail.liveGaps.cause.other");
  }
}

// A sleep of the computer or a step of the wall clock while the meeting
// recorded (a stretch of no length whose error is the signed seconds), in
// words; null for any other stretch, or one whose seconds do not read.
function clockJumpWhy(g: LiveGap): string | null {
  if (g.cause !== "asleep" && g.cause !== "clock_moved") return null;
  const found = /^(-?\d+)s$/.exec(g.error?.trim() ?? "");
  if (!found) return null;
  const secs = Number(found[1]);
  const duration = formatElapsed(Math.abs(secs));
  if (g.cause === "asleep") return translate("meetingDetail.liveGaps.cause.asleep", { duration });
  return secs < 0
    ? translate("meetingDetail.liveGaps.cause.clockBack", { duration })
    : translate("meetingDetail.liveGaps.cause.clockForward", { duration });
}

// The stretches of a meeting without live lines, each as its times into the
// meeting and why, while the recording has not been transcribed again: a
// refined transcript covers them. A sleep or a clock step is told at its
// place. Stretches whose times cannot be read are left out.
export function liveGapTexts(m: Meeting): string[] {
  if (m.refined_with || !m.live_gaps?.length) return [];
  const start = Date.parse(m.started_at);
  if (Number.isNaN(start)) return [];
  const out: string[] = [];
  for (const g of m.live_gaps) {
    const from = Date.parse(g.from);
    const to = Date.parse(g.to);
    const jump = clockJumpWhy(g);
    if (jump !== null && !Number.isNaN(from)) {
      out.push(
        translate("meetingDetail.liveGaps.at", { at: formatElapsed(Math.round((from - start) / 1000)), why: jump }),
      );
      continue;
    }
    if (Number.isNaN(from) || Number.isNaN(to) || to <= from) continue;
    out.push(
      translate("meetingDetail.liveGaps.item", {
        from: formatElapsed(Math.round((from - start) / 1000)),
        to: formatElapsed(Math.round((to - start) / 1000)),
        why: liveGapWhy(g),
      }),
    );
  }
  return out;
}

// How many lines of a translated meeting's transcript have no translation
// (a translator that could not keep up, or failed); 0 for a meeting that is
// not translated, or still recording.
export function untranslatedLines(m: Meeting, lines: readonly Utterance[]): number {
  if (!m.ended_at || (!m.translate_to && !m.two_way)) return 0;
  return lines.filter((l) => !l.translated && l.text.trim() !== "").length;
}
