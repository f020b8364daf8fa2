// The Transcript tab: the source navigator over the lines grouped by speaker
// (each group's speaker can be named), with the line the navigator points at
// focused on the first jump, centred and marked for 2 s. The groups are drawn
// as the page scrolls to them: a 3-hour meeting has thousands, and one voice
// may speak throughout (a long turn is drawn in groups of a few lines, which
// look as one). Text is found in every line, drawn or not, and each line
// found is gone to in turn: it takes the focus and is announced with its
// text. From a line found, Enter goes on to the next one (Shift+Enter back)
// and Shift+Tab returns to the find field, which Ctrl+F (Cmd+F) also reaches
// from anywhere in the tab.
import { ChevronDown, ChevronUp } from "lucide-react";
import { useCallback, useDeferredValue, useEffect, useEffectEvent, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { SpeakerPopover } from "@/components/SpeakerPopover";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { plainInputProps } from "@/components/ui/plain-input-props";
import { cn } from "@/components/ui/cn";
import { Skeleton } from "@/components/ui/skeleton";
import { StatusText } from "@/components/ui/status-text";
import type { MeetingHandle } from "@/hooks/useMeeting";
import type { TranscriptState } from "@/hooks/useTranscriptPages";
import { translate } from "@/i18n";
import { speakerSuggestions } from "@/lib/people";
import type { MeetingTab } from "@/lib/router";
import { foundText, lineKey, linesFound, queryKey } from "@/lib/findText";
import { untranslatedLines } from "@/lib/meetingDetail";
import { autoMeKey, groupLines, spaceAboveGroup, speakerLabel, type LineGroup } from "@/lib/speakers";
import { useWindowedList } from "@/hooks/useWindowedList";
import type { Utterance } from "@/lib/types";
import { SourceNavigator, type SourceState } from "./SourceNavigator";

const markMs = 2000;
// Frames a jump waits for its line to be drawn once its group is scrolled to.
const jumpFrames = 30;

const noLines: Utterance[] = [];

// The speaker groups of a transcript and the group of each line, kept for as
// long as the transcript is: the tab opened again finds them made.
const shapes = new WeakMap<readonly Utterance[], { groups: LineGroup<Utterance>[]; groupOf: Map<number, number> }>();
function shapeOf(lines: readonly Utterance[]) {
  let shape = shapes.get(lines);
  if (!shape) {
    const groups = groupLines(lines);
    const groupOf = new Map<number, number>();
    groups.forEach((g, i) => g.lines.forEach((l) => groupOf.set(l.seq, i)));
    shape = { groups, groupOf };
    shapes.set(lines, shape);
  }
  return shape;
}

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
  const { groups, groupOf } = useMemo(() => shapeOf(lines), [lines]);
  const autoMe = useMemo(() => (m.me ? "" : autoMeKey(lines, m.speakers)), [lines, m.me, m.speakers]);
  const untranslated = useMemo(() => untranslatedLines(m, lines), [m, lines]);
  const guests = m.guests;
  const participants = m.participants;
  const suggestions = useMemo(
    () => (typed: string) => speakerSuggestions(guests ?? [], ownEmails, people, participants ?? [], typed),
    [guests, ownEmails, people, participants],
  );
  // Finding text: every line's text and translation in the form they are
  // compared in, made once per transcript; the list of lines found follows
  // the typing when the page has time.
  const [find, setFind] = useState("");
  const field = useRef<HTMLInputElement>(null);
  // The line found that was gone to last, under the Source state it was found with.
  const [found, setFound] = useState<{
    at: number;
    step: number;
    nav: SourceState | null;
    seq: number;
    total: number;
  } | null>(null);
  const query = queryKey(find);
  const sought = useDeferredValue(query);
  // Made on the first text typed, not on every opening of the tab.
  const finding = query !== "" || sought !== "";
  const keys = useMemo(() => (finding ? lines.map(lineKey) : []), [lines, finding]);
  const matchesOf = useCallback((q: string) => linesFound(lines, keys, q), [lines, keys]);
  const matches = useMemo(() => matchesOf(sought), [sought, matchesOf]);
  // Enter typed before the list caught up with the typing goes by the text typed.
  const stepFind = (d: number) => {
    const list = query === sought ? matches : matchesOf(query);
    if (!list.length) return;
    const at = found === null ? (d > 0 ? 0 : list.length - 1) : (found.at + d + list.length) % list.length;
    setFound({ at, step: (found?.step ?? 0) + 1, nav, seq: list[at], total: list.length });
  };
  // How many lines the text typed finds: the list gone through, until the
  // list drawn from the typing catches up.
  const total = found !== null && sought !== query ? found.total : matches.length;
  const foundSeq = found !== null && found.nav === nav ? found.seq : null;

  const { attach, ready, virtualizer, rows, style, rowProps, onFocus } = useWindowedList<HTMLOListElement>({
    count: groups.length,
    estimateSize: (i) => (groups[i].continued ? 0 : 24) + groups[i].lines.length * 52,
    spaceAbove: (i) => spaceAboveGroup(groups, i, 16),
    getItemKey: (i) => groups[i].lines[0].seq,
  });

  // A line found is gone to as a Source is, and takes the focus.
  const goal = foundSeq ?? currentSeq;
  const goalFocus = foundSeq !== null || focusFirst;
  const goalStep = foundSeq === null ? 0 : (found?.step ?? 0);
  const target = goal === null ? undefined : groupOf.get(goal);
  useEffect(() => {
    if (goal === null || target === undefined || !ready) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let frame = 0;
    let tries = 0;
    // Whether the line takes the focus is settled now, once per jump: a
    // Source's line coming back into view as the find field is emptied
    // leaves the focus in the field, and a line drawn late never takes the
    // focus from what the reader has focused since.
    const before = document.activeElement;
    const takeFocus = goalFocus && (foundSeq !== null || before !== field.current);
    const focusUntouched = () => {
      const now = document.activeElement;
      return now === before || now === null || now === document.body || !before?.isConnected;
    };
    // The group is scrolled to first; its line is then drawn and can be focused and centred.
    virtualizer.scrollToIndex(target, { align: "center" });
    const reach = () => {
      const el = document.getElementById(`utt-${goal}`);
      if (!el) {
        if (++tries < jumpFrames) frame = requestAnimationFrame(reach);
        return;
      }
      if (takeFocus && focusUntouched()) el.focus({ preventScroll: true });
      const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
      el.scrollIntoView?.({ block: "center", behavior: reduced ? "auto" : "smooth" });
      setHighlight(goal);
      timer = setTimeout(() => setHighlight(null), markMs);
    };
    frame = requestAnimationFrame(reach);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      setHighlight(null);
    };
  }, [goal, goalStep, target, goalFocus, foundSeq, virtualizer, ready]);

  // The keys of finding: Ctrl+F (Cmd+F) anywhere but in a dialog; Enter,
  // Shift+Enter and Shift+Tab on the line found.
  const onKey = useEffectEvent((e: KeyboardEvent) => {
    const inDialog = e.target instanceof Element && e.target.closest("[role=dialog], [role=alertdialog]") !== null;
    if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "f" && !inDialog) {
      e.preventDefault();
      field.current?.focus();
      field.current?.select();
      return;
    }
    if (foundSeq === null || e.ctrlKey || e.metaKey || e.altKey) return;
    if (!(e.target instanceof HTMLElement) || e.target.id !== `utt-${foundSeq}`) return;
    if (e.key === "Enter") {
      e.preventDefault();
      stepFind(e.shiftKey ? -1 : 1);
    } else if (e.key === "Tab" && e.shiftKey) {
      e.preventDefault();
      field.current?.focus();
    }
  });
  const loaded = transcript.state === "loaded" && transcript.lines.length > 0;
  useEffect(() => {
    if (!loaded) return;
    const listener = (e: KeyboardEvent) => onKey(e);
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, [loaded]);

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
  const count =
    sought === "" && found === null
      ? ""
      : total === 0
        ? t("meetingDetail.findNone")
        : t("meetingDetail.findCount", { index: (found?.at ?? -1) + 1 || "–", total });
  const foundGroup = foundSeq === null ? undefined : groupOf.get(foundSeq);
  const foundLine = foundGroup === undefined ? undefined : groups[foundGroup].lines.find((l) => l.seq === foundSeq);
  // Heard as the line is gone to: where it stands among those found, and what it says.
  const said = foundLine
    ? t("meetingDetail.findFound", {
        index: (found?.at ?? 0) + 1,
        total,
        text: foundText(foundLine, query),
      })
    : count;
  return (
    <>
      {navigator}
      {untranslated > 0 && (
        <StatusText tone="warning">{t("meetingDetail.untranslated", { count: untranslated })}</StatusText>
      )}
      <div role="search" className="flex flex-wrap items-center gap-2">
        <Input
          ref={field}
          type="search"
          compact
          {...plainInputProps}
          className="w-auto max-w-xs flex-1"
          aria-label={t("meetingDetail.findLabel")}
          placeholder={t("meetingDetail.findLabel")}
          value={find}
          onChange={(e) => {
            setFind(e.target.value);
            setFound(null);
          }}
          onKeyDown={(e) => {
            if (e.key !== "Enter") return;
            e.preventDefault();
            stepFind(e.shiftKey ? -1 : 1);
          }}
        />
        <span aria-hidden="true" className="text-sm text-muted-foreground tabular-nums">
          {count}
        </span>
        <StatusText className="sr-only">{said}</StatusText>
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label={t("meetingDetail.findPrev")}
          title={t("meetingDetail.findPrev")}
          disabled={total === 0}
          onClick={() => stepFind(-1)}
        >
          <ChevronUp />
        </Button>
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label={t("meetingDetail.findNext")}
          title={t("meetingDetail.findNext")}
          disabled={total === 0}
          onClick={() => stepFind(1)}
        >
          <ChevronDown />
        </Button>
      </div>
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
              {g.key && !g.continued && (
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
