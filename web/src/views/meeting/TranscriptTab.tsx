// The Transcript tab: the source navigator over the lines grouped by speaker
// (each group's speaker can be named), with the line the navigator points at
// focused on the first jump, centred and marked for 2 s.
import { useEffect, useState } from "react";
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
import { SourceNavigator, type SourceState } from "./SourceNavigator";

const markMs = 2000;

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
  useEffect(() => {
    if (currentSeq === null || !shown) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      const el = document.getElementById(`utt-${currentSeq}`);
      if (!el) return;
      if (focusFirst) el.focus({ preventScroll: true });
      const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
      el.scrollIntoView?.({ block: "center", behavior: reduced ? "auto" : "smooth" });
      setHighlight(currentSeq);
      timer = setTimeout(() => setHighlight(null), markMs);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      setHighlight(null);
    };
  }, [currentSeq, focusFirst, shown]);

  const navigator = nav && (
    <SourceNavigator
      nav={nav}
      missing={transcript.state === "loaded" && !transcript.lines.some((l) => l.seq === nav.lines[nav.index])}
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
  const ctx = {
    names: m.speakers,
    me: m.me,
    autoMe: m.me ? "" : autoMeKey(transcript.lines, m.speakers),
    userName,
  };
  const untranslated = untranslatedLines(m, transcript.lines);
  return (
    <>
      {navigator}
      {untranslated > 0 && (
        <StatusText tone="warning">{t("meetingDetail.untranslated", { count: untranslated })}</StatusText>
      )}
      <ol className="space-y-4" data-testid="transcript">
        {groupLines(transcript.lines).map((g) => (
          <li key={g.lines[0].seq} className="space-y-1 [contain-intrinsic-size:auto_6rem] [content-visibility:auto]">
            {g.key && (
              <SpeakerPopover
                speakerKey={g.key}
                label={speakerLabel(g.key, ctx, translate)}
                name={(m.speakers?.[g.key] ?? "").trim()}
                isMeetingMe={Boolean(m.me) && m.me === g.key}
                isAutoMe={ctx.autoMe !== "" && ctx.autoMe === g.key}
                suggestions={(typed) =>
                  speakerSuggestions(m.guests ?? [], ownEmails, people, m.participants ?? [], typed)
                }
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
        ))}
      </ol>
    </>
  );
}
