// The page of a recording meeting: status row, the growing transcript, notes
// and ending the meeting.
import { Minus, Plus } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { LiveTranscript, viewModes, type ViewMode } from "@/components/LiveTranscript";
import { CompactOverlay } from "@/components/CompactOverlay";
import { StatusRow } from "@/components/StatusRow";
import { Button } from "@/components/ui/button";
import { ChoiceGroup } from "@/components/ui/choice-group";
import { ConfirmDialog } from "@/components/ui/confirm-dialog";
import { plainInputProps } from "@/components/ui/plain-input-props";
import { Spinner } from "@/components/ui/spinner";
import { StatusText } from "@/components/ui/status-text";
import { useCompactMode } from "@/hooks/useCompactMode";
import { viewHeading } from "@/hooks/useFocusLanding";
import { useFollowBottom } from "@/hooks/useFollowBottom";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { useLatestRequest } from "@/hooks/useLatestRequest";
import { useTranscriptPoll } from "@/hooks/useTranscriptPoll";
import { api, ApiError, errorText } from "@/lib/api";
import {
  captureErrorText,
  captureOfLevels,
  captureSettingsSection,
  notRecording,
  recordingOnly,
  sameCapture,
  type CaptureState,
} from "@/lib/capture";
import { autoMeKey } from "@/lib/speakers";
import {
  liveFontSizes,
  readChoice,
  readLiveFontSize,
  readStartedDevice,
  StorageKeys,
  writePref,
  writeStartedDevice,
} from "@/lib/storage";
import type { CaptureErrorKind, Meeting, SourceMode } from "@/lib/types";
import { dropUnsentNote, keepUnsentNote, unsentNote } from "@/lib/unsentNotes";
import { markEndingHere } from "@/lib/endingHere";
import { Textarea } from "@/components/ui/textarea";

export const noteSavedMs = 2000;

export function LiveMeeting(props: {
  meeting: Meeting;
  // What the start answer said of the capture, when the meeting was started
  // in this page; else the meeting's own answer says it.
  captureError?: string;
  captureKind?: CaptureErrorKind;
  micError?: string;
  onOpenSettings: (section?: string) => void;
  onCompactChange: (compact: boolean) => void;
  // Opened by the compact view's shortcut or tray item from another page:
  // goes compact at once.
  openCompact?: boolean;
  // Whether the compact view's shortcut and tray item toggle this view's
  // compact mode (by default they do); leaving compact mode they always do.
  takesCompactShortcut?: boolean;
  onEnded: (m: Meeting) => void;
}) {
  const { t } = useTranslation();
  const m = props.meeting;
  const { lines, error: pollError } = useTranscriptPoll(m.id);
  const follow = useFollowBottom<HTMLOListElement>(lines.length);

  // Why the meeting records nothing, or only one of its inputs, if so: from
  // the start or the meeting's answer at first, then from every levels answer.
  // A start that answered with a capture error started no capture at all.
  const [capture, setCapture] = useState<CaptureState>(() =>
    props.captureError
      ? {
          ...captureOfLevels({ capture_error: props.captureError, capture_error_kind: props.captureKind }),
          noPipeline: true,
        }
      : captureOfLevels(m),
  );
  const onCapture = (next: CaptureState) => setCapture((cur) => (sameCapture(cur, next) ? cur : next));
  const stopped = notRecording(capture);
  const only = recordingOnly(capture);
  const captureText = stopped ? captureErrorText(capture) : "";
  // What a meeting that lost one of its two inputs still records, and why it lost the other.
  const partialText = only ? t(`liveMeeting.stillRecording.${only}`, { error: captureErrorText(capture) }) : "";
  const captureSection = capture.error ? captureSettingsSection(capture.kind) : undefined;

  const [source, setSource] = useState<{ source: SourceMode; mic: string }>(() => ({
    source: (m.audio_source as SourceMode | undefined) || "mic",
    mic: readStartedDevice(m.id),
  }));
  const [mode, setMode] = useState<ViewMode>(() => readChoice(StorageKeys.liveViewMode, viewModes, "stacked"));
  const [fontSize, setFontSize] = useState(readLiveFontSize);
  const sizeIndex = (liveFontSizes as readonly number[]).indexOf(fontSize);
  const stepSize = (d: number) => {
    const next = liveFontSizes[sizeIndex + d];
    if (next === undefined) return;
    setFontSize(next);
    writePref(StorageKeys.liveFontSize, String(next));
  };

  // The frame hides everything but the overlay while compact; tell it when this view goes.
  const compactMode = useCompactMode(props.takesCompactShortcut ?? true);
  const onCompactChange = useRef(props.onCompactChange);
  useEffect(() => {
    onCompactChange.current(compactMode.compact);
  }, [compactMode.compact]);
  useEffect(() => {
    const report = onCompactChange.current;
    return () => report(false);
  }, []);
  const openCompact = props.openCompact === true;
  const enterCompact = compactMode.enter;
  useEffect(() => {
    if (openCompact) enterCompact();
  }, [openCompact, enterCompact]);

  // Notes. The text typed and not yet added is kept beyond this view: the
  // meeting may end elsewhere (the tray, a shortcut, another window, an
  // assistant) while it is typed, and the meeting's page then offers it.
  const [note, setNoteText] = useState(() => unsentNote(m.id));
  const setNote = (text: string) => {
    setNoteText(text);
    keepUnsentNote(m.id, text);
  };
  const [noteState, setNoteState] = useState<"idle" | "saving" | "saved">("idle");
  const [noteError, setNoteError] = useState("");
  const noteTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(noteTimer.current), []);
  // The answers of a note and of the end are dropped once the view has closed.
  const notes = useLatestRequest();
  const ends = useLatestRequest();
  const addNote = () => {
    const text = note.trim();
    if (!text || noteState === "saving") return;
    setNoteState("saving");
    setNoteError("");
    const signal = notes.next();
    api.addNote(m.id, text).then(
      () => {
        dropUnsentNote(m.id, text);
        if (signal.aborted) return;
        // What was typed while it was sent stays.
        setNoteText((cur) => (cur.trim() === text ? "" : cur));
        setNoteState("saved");
        clearTimeout(noteTimer.current);
        noteTimer.current = setTimeout(() => setNoteState("idle"), noteSavedMs);
      },
      (e: unknown) => {
        if (signal.aborted) return;
        setNoteState("idle");
        setNoteError(t("liveMeeting.noteError", { error: errorText(e) }));
      },
    );
  };

  // Ending: one request at a time, confirmed first.
  const [confirming, setConfirming] = useState(false);
  const endRun = useGuardedAction<"end">();
  const ending = endRun.busy !== null;
  const [endError, setEndError] = useState("");
  const end = () => {
    void endRun.run(
      "end",
      async () => {
        setEndError("");
        const signal = ends.next();
        const done = markEndingHere(m.id);
        try {
          await api.endMeeting(m.id);
          // Ended here, after the warning that an unsent note is not saved.
          dropUnsentNote(m.id);
          // The meeting as the end left it (with what it recorded while the
          // engine drained: the stretches without live lines); this copy when
          // it cannot be read.
          const ended = await api.meeting(m.id, signal).catch(() => ({ ...m, ended_at: new Date().toISOString() }));
          if (!signal.aborted) props.onEnded(ended.ended_at ? ended : { ...ended, ended_at: new Date().toISOString() });
        } finally {
          done();
        }
      },
      (e) =>
        setEndError(
          // An end the service could not save stopped nothing: the meeting still records.
          e instanceof ApiError && e.code === "end_not_saved"
            ? t("liveMeeting.endNotSaved", { error: e.serverMessage })
            : t("liveMeeting.endError", { error: errorText(e) }),
        ),
    );
  };

  const autoMe = useMemo(() => (m.me ? "" : autoMeKey(lines, m.speakers)), [lines, m.me, m.speakers]);
  const speakers = useMemo(() => ({ names: m.speakers, me: m.me, autoMe }), [m.speakers, m.me, autoMe]);
  const translating = Boolean(m.translate_to) || m.two_way === true;

  if (compactMode.compact) {
    return (
      <CompactOverlay
        meetingId={m.id}
        source={source.source}
        lines={lines}
        mode={mode}
        fontSize={fontSize}
        speakers={speakers}
        pollError={pollError}
        captureError={captureText}
        partialLoss={only && { input: only, text: partialText }}
        onCapture={onCapture}
        onExit={compactMode.toggle}
      />
    );
  }

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="mx-auto w-full max-w-4xl space-y-3 px-6 pt-4">
        <div className="flex flex-wrap items-center justify-between gap-3">
          <div className="min-w-0">
            <p className="text-xs font-medium tracking-wide text-destructive uppercase">
              {stopped
                ? t("liveMeeting.subtitleNotRecording")
                : only
                  ? t(`liveMeeting.subtitleOnly.${only}`)
                  : t("liveMeeting.subtitle")}
            </p>
            <h1
              ref={viewHeading}
              tabIndex={-1}
              className="text-xl font-semibold break-words outline-none"
              data-testid="meeting-title"
            >
              {m.title}
            </h1>
          </div>
          <Button
            variant="destructive"
            disabled={ending}
            onClick={() => {
              setEndError("");
              setConfirming(true);
            }}
          >
            {ending ? t("liveMeeting.ending") : t("liveMeeting.endMeeting")}
          </Button>
        </div>
        {stopped && (
          <div role="alert" className="flex flex-wrap items-center gap-3 text-sm text-destructive">
            <span className="min-w-0 break-words">
              {t("liveMeeting.notRecordingLabel")} {captureText}
            </span>
            {captureSection && (
              <Button variant="outline" size="sm" onClick={() => props.onOpenSettings(captureSection)}>
                {t("statusRow.openSettings")}
              </Button>
            )}
            {capture.noPipeline && (
              <Button
                variant="outline"
                size="sm"
                disabled={ending}
                onClick={() => {
                  setEndError("");
                  setConfirming(true);
                }}
              >
                {t("liveMeeting.endNow")}
              </Button>
            )}
          </div>
        )}
        {only && (
          <div role="alert" className="flex flex-wrap items-center gap-3 text-sm text-warning">
            <span className="min-w-0 break-words">{partialText}</span>
            {captureSection && (
              <Button variant="outline" size="sm" onClick={() => props.onOpenSettings(captureSection)}>
                {t("statusRow.openSettings")}
              </Button>
            )}
          </div>
        )}
        {/* The end waits for the transcription of what was said before it. */}
        <StatusText>{ending ? t("liveMeeting.finishingTranscript") : ""}</StatusText>
        {!stopped && !only && props.micError && (
          <p className="text-sm break-words text-warning">
            {t("liveMeeting.micFallbackWarning", { error: props.micError })}
          </p>
        )}
        <StatusRow
          meetingId={m.id}
          startedAt={m.started_at}
          engine={m.engine ?? ""}
          source={source.source}
          mic={source.mic}
          onSourceChange={(s, mic) => {
            setSource({ source: s, mic });
            writeStartedDevice(m.id, s === "system" ? "" : mic);
          }}
          onOpenTranscriptionSettings={() => props.onOpenSettings("transcription")}
          onCapture={onCapture}
          compactAvailable={compactMode.available}
          onToggleCompact={compactMode.toggle}
        />
        <div className="flex flex-wrap items-center gap-3">
          {translating && (
            <ChoiceGroup<ViewMode>
              id="live-view-mode"
              label={t("liveMeeting.transcriptView")}
              value={mode}
              onChange={(v) => {
                setMode(v);
                writePref(StorageKeys.liveViewMode, v);
              }}
              options={[
                { value: "stacked", label: t("liveMeeting.viewStacked") },
                { value: "side-by-side", label: t("liveMeeting.viewSideBySide") },
                { value: "translation-only", label: t("liveMeeting.viewTranslationOnly") },
              ]}
            />
          )}
          <div role="group" aria-label={t("liveMeeting.textSizeGroup")} className="flex gap-1">
            <Button
              variant="outline"
              size="icon-sm"
              aria-label={t("liveMeeting.textSizeDecrease")}
              title={t("liveMeeting.textSizeDecrease")}
              disabled={sizeIndex <= 0}
              onClick={() => stepSize(-1)}
            >
              <Minus />
            </Button>
            <Button
              variant="outline"
              size="icon-sm"
              aria-label={t("liveMeeting.textSizeIncrease")}
              title={t("liveMeeting.textSizeIncrease")}
              disabled={sizeIndex >= liveFontSizes.length - 1}
              onClick={() => stepSize(1)}
            >
              <Plus />
            </Button>
          </div>
        </div>
        <StatusText tone="error">{pollError ? t("liveMeeting.pollError", { error: pollError }) : ""}</StatusText>
      </div>
      <div className="relative min-h-0 flex-1">
        <div className="absolute inset-0 overflow-y-auto" data-testid="transcript-scroll">
          <div className="mx-auto w-full max-w-4xl px-6 py-4">
            <LiveTranscript
              listRef={follow.ref}
              lines={lines}
              mode={mode}
              fontSize={fontSize}
              speakers={speakers}
              label={t("liveMeeting.transcriptLog")}
            />
            {lines.length === 0 && (
              <p className="text-muted-foreground">
                {stopped ? t("liveMeeting.waitingNotRecording") : t("liveMeeting.waiting")}
              </p>
            )}
          </div>
        </div>
        {follow.hasNew && (
          <Button
            size="sm"
            className="absolute bottom-3 left-1/2 -translate-x-1/2 shadow"
            onClick={follow.scrollToBottom}
          >
            {t("liveMeeting.newLines")}
          </Button>
        )}
      </div>
      <div className="mx-auto w-full max-w-4xl space-y-2 border-t px-6 py-3">
        <label htmlFor="live-note" className="text-sm font-medium">
          {t("liveMeeting.noteLabel")}
        </label>
        <div className="flex items-start gap-2">
          <Textarea
            id="live-note"
            rows={2}
            {...plainInputProps}
            placeholder={t("liveMeeting.notePlaceholder")}
            value={note}
            onChange={(e) => setNote(e.target.value)}
            className="w-auto flex-1 resize-y"
          />
          <Button variant="outline" busy={noteState === "saving"} aria-disabled={!note.trim()} onClick={addNote}>
            {noteState === "saving" && <Spinner />}
            {noteState === "saving" ? t("liveMeeting.adding") : t("liveMeeting.addNote")}
          </Button>
        </div>
        <StatusText tone={noteError ? "error" : "success"}>
          {noteError || (noteState === "saved" ? t("settings.pieces.saved") : "")}
        </StatusText>
      </div>
      <ConfirmDialog
        open={confirming}
        onOpenChange={setConfirming}
        title={t("liveMeeting.confirmTitle")}
        description={note.trim() ? t("liveMeeting.confirmDescNote") : t("liveMeeting.confirmDescPlain")}
        confirmLabel={t("liveMeeting.endMeeting")}
        destructive
        pending={ending}
        error={endError}
        onConfirm={end}
      />
    </div>
  );
}
