// The Transcript tab: the source navigator over the lines grouped by speaker
// (each group's speaker can be named), with the line the navigator points at
// focused on the first jump, centred and marked for 2 s. The groups are drawn
// as the page scrolls to them: a 3-hour meeting has thousands.
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { SpeakerPopover } from "@/components/SpeakerPopover";
import { Button } from "@/components/ui/button";
import { cn } from "@/components/ui/cn";
import { Skeleton } from "@/components/ui/skeleton";
import { StatusText } from "@/components/ui/status-text";
import type { MeetingHandle } from "@/hooks/useMeeting";
import type { TranscriptState } from "@/hooks/useTranscriptPages";
import { translate } from "@/i18n";
import { speakerSuggestions } from "@/lib/people";
import type { MeetingTab } from "@/lib/router";
import { untranslatedLines } from "@/lib/meetingDetail";
import { autoMeKey, groupLines, speakerLabel } from "@/lib/speakers";
import { useWindowedList } from "@/hooks/useWindowedList";
import type { Utterance } from "@/lib/types";
import { SourceNavigator, type SourceState } from "./SourceNavigator";

const markMs = 2000;
// Frames a jump waits for its line to be drawn once its group is scrolled to.
const jumpFrames = 30;

const noLines: Utterance[] = [];

export function TranscriptTab({
  meeting,
  transcript,
  onRetry,
  nav,
  onNavChange,
  onBackTo,
  people,
  ownEmails,
  userName,
}: {
  meeting: MeetingHandle;
  transcript: TranscriptState;
  onRetry: () => void;
  nav: SourceState | null;
  onNavChange: (nav: SourceState | null) => void;
  onBackTo: (tab: MeetingTab) => void;
  people: readonly { name: string }[];
  ownEmails: string[];
  userName: string;
}) {
  const { t } = useTranslation();
  const m = meeting.meeting;

  const [highlight, setHighlight] = useState<number | null>(null);
  const currentSeq = nav ? nav.lines[nav.index] : null;
  const focusFirst = nav?.first ?? false;
  const shown = transcript.state === "loaded";
  const lines = shown ? transcript.lines : noLines;
  // What the tab shows, worked out once per transcript and meeting, not per group drawn.
  const groups = useMemo(() => groupLines(lines), [lines]);
  const groupOf = useMemo(() => {
    const at = new Map<number, number>();
    groups.forEach((g, i) => g.lines.forEach((l) => at.set(l.seq, i)));
    return at;
  }, [groups]);
  const autoMe = useMemo(() => (m.me ? "" : autoMeKey(lines, m.speakers)), [lines, m.me, m.speakers]);
  const untranslated = useMemo(() => untranslatedLines(m, lines), [m, lines]);
  const guests = m.guests;
  const participants = m.participants;
  const suggestions = useMemo(
    () => (typed: string) => speakerSuggestions(guests ?? [], ownEmails, people, participants ?? [], typed),
    [guests, ownEmails, people, participants],
  );
  const { attach, ready, virtualizer, rows, style, rowProps, onFocus } = useWindowedList<HTMLOListElement>({
    count: groups.length,
    estimateSize: (i) => 24 + groups[i].lines.length * 52,
    getItemKey: (i) => groups[i].lines[0].seq,
    gap: 16,
  });

  const target = currentSeq === null ? undefined : groupOf.get(currentSeq);
  useEffect(() => {
    if (currentSeq === null || target === undefined || !ready) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let frame = 0;
    let tries = 0;
    // The group is scrolled to first; its line is then drawn and can be focused and centred.
    virtualizer.scrollToIndex(target, { align: "center" });
    const reach = () => {
      const el = document.getElementById(`utt-${currentSeq}`);
      if (!el) {
        if (++tries < jumpFrames) frame = requestAnimationFrame(reach);
        return;
      }
      if (focusFirst) el.focus({ preventScroll: true });
      const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
      el.scrollIntoView?.({ block: "center", behavior: reduced ? "auto" : "smooth" });
      setHighlight(currentSeq);
      timer = setTimeout(() => setHighlight(null), markMs);
    };
    frame = requestAnimationFrame(reach);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      setHighlight(null);
    };
  }, [currentSeq, target, focusFirst, virtualizer, ready]);

  const navigator = nav && (
    <SourceNavigator
      nav={nav}
      missing={shown && !groupOf.has(nav.lines[nav.index])}
      onChange={onNavChange}
      onBackTo={onBackTo}
    />
  );

  if (transcript.state === "failed") {
    return (
      <>
        {navigator}
        <div className="space-y-2">
          <StatusText tone="error">{t("meetingDetail.transcriptLoadFailed", { error: transcript.error })}</StatusText>
          <Button variant="outline" onClick={onRetry}>
            {t("common.tryAgain")}
          </Button>
        </div>
      </>
    );
  }
  if (transcript.state !== "loaded") {
    return (
      <>
        {navigator}
        <div className="space-y-2">
          <StatusText>{t("meetingDetail.loadingTranscript")}</StatusText>
          <Skeleton className="h-40" />
        </div>
      </>
    );
  }
  if (transcript.lines.length === 0)
    return (
      <>
        {navigator}
        <p className="text-muted-foreground">{t("meetingDetail.noTranscript")}</p>
      </>
    );
  const ctx = { names: m.speakers, me: m.me, autoMe, userName };
  return (
    <>
      {navigator}
      {untranslated > 0 && (
        <StatusText tone="warning">{t("meetingDetail.untranslated", { count: untranslated })}</StatusText>
      )}
      <ol ref={attach} style={style} onFocus={onFocus} data-testid="transcript">
        {rows.map((row) => {
          const g = groups[row.index];
          return (
            <li
              key={row.key}
              {...rowProps(row)}
              aria-setsize={groups.length}
              aria-posinset={row.index + 1}
              className="space-y-1"
            >
              {g.key && (
                <SpeakerPopover
                  speakerKey={g.key}
                  label={speakerLabel(g.key, ctx, translate)}
                  name={(m.speakers?.[g.key] ?? "").trim()}
                  isMeetingMe={Boolean(m.me) && m.me === g.key}
                  isAutoMe={autoMe !== "" && autoMe === g.key}
                  suggestions={suggestions}
                  save={meeting.patch}
                />
              )}
              {g.lines.map((l) => (
                <div
                  key={l.seq}
                  id={`utt-${l.seq}`}
                  tabIndex={-1}
                  className={cn(
                    "rounded-sm break-words transition-colors focus-visible:outline-2 focus-visible:outline-ring",
                    highlight === l.seq && "bg-accent",
                  )}
                >
                  <p>{l.text}</p>
                  {l.translated && <p className="text-muted-foreground">{l.translated}</p>}
                </div>
              ))}
            </li>
          );
        })}
      </ol>
    </>
  );
}
