// The compact overlay of a recording meeting: a small window kept on top with
// the latest lines as a list or as subtitles, a level bar and the engine's
// state, optionally over a see-through background.
import { Captions, Circle, Maximize2, SquareDashed } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { LiveTranscript, type ViewMode } from "@/components/LiveTranscript";
import { Button } from "@/components/ui/button";
import { cn } from "@/components/ui/cn";
import { useFollowBottom } from "@/hooks/useFollowBottom";
import { usePoll } from "@/hooks/usePoll";
import { api } from "@/lib/api";
import { captureOfLevels, captureOfLevelsFailure, type CaptureState } from "@/lib/capture";
import { behindMs, lagText, unsentMs } from "@/lib/levels";
import { bestEffort, desktop } from "@/lib/desktop";
import { sourceShortLabel } from "@/lib/labels";
import type { SpeakerContext } from "@/lib/speakers";
import { readChoice, StorageKeys, writePref } from "@/lib/storage";
import { reapplyWindowTheme } from "@/lib/theme";
import type { CaptureInput, LevelsAnswer, SourceMode, Utterance } from "@/lib/types";

export const overlayLevelsMs = 1000;
export const subtitleFadeMs = 5000;
export const subtitleFactor = 1.25;
// Lines of the subtitle layout shown in full; earlier ones are dimmed.
export const subtitleBrightLines = 2;

export type CompactLayout = "list" | "subtitle";

// The seq below which lines are dimmed in the subtitle layout: all but the last two.
export function dimmedBefore(lines: readonly Utterance[]): number | undefined {
  return lines.length > subtitleBrightLines ? lines[lines.length - subtitleBrightLines].seq : undefined;
}

export function CompactOverlay(props: {
  meetingId: string;
  source: SourceMode;
  lines: Utterance[];
  mode: ViewMode;
  fontSize: number;
  speakers: SpeakerContext;
  pollError: string;
  // Why the meeting records nothing, if it does not.
  captureError?: string;
  // The one input of two the meeting still records, and the words for that.
  partialLoss?: { input: CaptureInput; text: string };
  // What each levels answer tells of the meeting's capture.
  onCapture: (c: CaptureState) => void;
  onExit: () => void;
}) {
  const { t } = useTranslation();
  const [layout, setLayout] = useState<CompactLayout>(() =>
    readChoice(StorageKeys.compactLayout, ["list", "subtitle"] as const, "list"),
  );
  const [transparent, setTransparent] = useState(
    () => readChoice(StorageKeys.compactTransparent, ["true", "false"] as const, "false") === "true",
  );
  const [supported, setSupported] = useState(false);
  // Without an answer the overlay stays opaque.
  usePoll(() => desktop.compactTransparentSupported(), { onAnswer: (ok) => setSupported(ok === true) }, null, "once");
  const seeThrough = supported && transparent;
  useEffect(() => {
    if (!supported) return;
    document.documentElement.classList.toggle("compact-transparent", transparent);
    void bestEffort(desktop.setCompactTransparent(transparent));
    if (!transparent) reapplyWindowTheme();
  }, [supported, transparent]);
  useEffect(() => () => document.documentElement.classList.remove("compact-transparent"), []);

  // Levels every second, whatever the visibility; a failure keeps the last values.
  const [levels, setLevels] = useState<LevelsAnswer | null>(null);
  usePoll(
    (signal) => api.levels(props.meetingId, signal),
    {
      onAnswer: (a) => {
        setLevels(a);
        props.onCapture(captureOfLevels(a));
      },
      onError: (e) => {
        const capture = captureOfLevelsFailure(e);
        if (capture) props.onCapture(capture);
      },
    },
    overlayLevelsMs,
    props.meetingId,
  );
  const peak = Math.min(1, Math.max(0, levels?.mic?.peak ?? 0, levels?.system?.peak ?? 0));
  const engine = levels?.engine;
  const behind = behindMs(levels);
  const unsent = unsentMs(levels);
  const status =
    engine?.state === "error"
      ? engine.error
        ? t("compactOverlay.stoppedWithError", { error: engine.error })
        : t("compactOverlay.stopped")
      : props.captureError
        ? ""
        : unsent !== null
          ? t("compactOverlay.notReaching", { lag: lagText(unsent) })
          : behind !== null
            ? t("compactOverlay.behind", { lag: lagText(behind) })
            : "";

  const follow = useFollowBottom<HTMLOListElement>(props.lines.length);
  const subtitle = layout === "subtitle";
  // Another layout resizes the lines: a reader at the end stays there.
  const { isAtBottom, scrollToBottom } = follow;
  const keepAtBottom = useRef(false);
  useLayoutEffect(() => {
    if (keepAtBottom.current) scrollToBottom();
    keepAtBottom.current = false;
  }, [subtitle, scrollToBottom]);
  const lastSeq = props.lines.at(-1)?.seq;
  // Subtitles fade out when nothing new was said for a while.
  // The lines as they were when they faded; a new line shows them again.
  const linesKey = `${props.lines.length}:${lastSeq ?? ""}`;
  const [fadedAt, setFadedAt] = useState<string | null>(null);
  const faded = subtitle && fadedAt === linesKey;
  useEffect(() => {
    if (!subtitle) return;
    const timer = setTimeout(() => {
      if (isAtBottom()) setFadedAt(linesKey);
    }, subtitleFadeMs);
    return () => clearTimeout(timer);
  }, [subtitle, linesKey, isAtBottom]);

  const recording = !props.captureError;
  const partial = recording ? props.partialLoss : undefined;
  const errorLine = props.captureError
    ? t("compactOverlay.notRecordingWith", { error: props.captureError })
    : partial
      ? partial.text
      : props.pollError
        ? t("compactOverlay.notUpdatingWith", { error: props.pollError })
        : "";
  const chrome = seeThrough && "opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100";

  return (
    <div
      data-compact-root
      className={cn("group flex h-screen flex-col overflow-hidden text-foreground", !seeThrough && "bg-background")}
    >
      <div className={cn("flex items-center gap-2 border-b px-2 py-1 text-xs", chrome)}>
        <span className="relative flex size-3 shrink-0 items-center justify-center">
          {recording ? (
            <>
              <span className="absolute inline-flex size-3 animate-ping rounded-full bg-destructive/60 motion-reduce:animate-none" />
              <span className="relative inline-flex size-2 rounded-full bg-destructive" />
            </>
          ) : (
            <Circle aria-hidden="true" className="size-3 text-destructive" />
          )}
          <span className="sr-only">
            {!recording
              ? t("compactOverlay.notRecordingSr")
              : partial
                ? t(`liveMeeting.subtitleOnly.${partial.input}`)
                : t("compactOverlay.recordingSr")}
          </span>
        </span>
        <span className="shrink-0">
          <span className="sr-only">{t("compactOverlay.sourceSr")} </span>
          {sourceShortLabel(props.source)}
        </span>
        <span aria-hidden="true" className="h-1.5 w-12 shrink-0 overflow-hidden rounded-full bg-muted">
          <span className="block h-full bg-primary" style={{ width: `${Math.round(peak * 100)}%` }} />
        </span>
        <span
          className={cn("min-w-0 flex-1 truncate", engine?.state === "error" ? "text-destructive" : "text-warning")}
          role="status"
        >
          {status}
        </span>
        <Button
          variant="ghost"
          size="icon-xs"
          aria-label={t("compactOverlay.subtitleLayout")}
          aria-pressed={subtitle}
          title={subtitle ? t("compactOverlay.subtitleOff") : t("compactOverlay.subtitleOn")}
          onClick={() => {
            const next = subtitle ? "list" : "subtitle";
            keepAtBottom.current = isAtBottom();
            setLayout(next);
            writePref(StorageKeys.compactLayout, next);
          }}
        >
          <Captions />
        </Button>
        {supported && (
          <Button
            variant="ghost"
            size="icon-xs"
            aria-label={t("compactOverlay.transparentOn")}
            aria-pressed={transparent}
            title={transparent ? t("compactOverlay.transparentOff") : t("compactOverlay.transparentOn")}
            onClick={() => {
              setTransparent(!transparent);
              writePref(StorageKeys.compactTransparent, String(!transparent));
            }}
          >
            <SquareDashed />
          </Button>
        )}
        <Button variant="ghost" size="icon-xs" aria-label={t("compactOverlay.exitAria")} onClick={props.onExit}>
          <Maximize2 />
        </Button>
      </div>
      {errorLine && (
        <p
          className={cn(
            "line-clamp-2 px-2 py-0.5 text-xs break-words",
            partial ? "text-warning" : "text-destructive",
            chrome,
          )}
        >
          {errorLine}
        </p>
      )}
      <div className="relative min-h-0 flex-1">
        <div className="absolute inset-0 overflow-y-auto" data-testid="compact-scroll">
          <div
            className={cn(
              "flex min-h-full flex-col px-3 py-2",
              subtitle && "justify-end text-center [&_.max-w-\\[72ch\\]]:mx-auto",
              subtitle && faded && "opacity-0 motion-safe:transition-opacity motion-safe:duration-700",
            )}
            data-testid="compact-lines"
          >
            <LiveTranscript
              listRef={follow.ref}
              lines={props.lines}
              mode={props.mode}
              fontSize={subtitle ? Math.round(props.fontSize * subtitleFactor) : props.fontSize}
              speakers={props.speakers}
              label={t("compactOverlay.logAria")}
              sideBySide={!subtitle}
              dimBefore={subtitle ? dimmedBefore(props.lines) : undefined}
            />
            {props.lines.length === 0 && <p className="text-muted-foreground">{t("compactOverlay.waiting")}</p>}
          </div>
        </div>
        {follow.hasNew && (
          <Button
            size="xs"
            className="absolute bottom-2 left-1/2 -translate-x-1/2 shadow"
            onClick={follow.scrollToBottom}
          >
            {t("liveMeeting.newLines")}
          </Button>
        )}
      </div>
    </div>
  );
}
