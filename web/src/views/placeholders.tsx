// Minimal views that hold the routes until their full versions land: each
// shows the route's data as plain text so the frame can be used end to end.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, errorText } from "@/lib/api";
import { formatDateTime, formatDateTimeRange } from "@/lib/format";
import { projectOf, projectKey } from "@/lib/projects";
import type { Meeting, Utterance } from "@/lib/types";
import { Button } from "@/components/ui/button";
import { ProjectBadge } from "@/components/ProjectBadge";
import { Skeleton } from "@/components/ui/skeleton";
import { StatusText } from "@/components/ui/status-text";

export function MeetingListView(props: { project?: string; onOpenMeeting: (m: Meeting) => void }) {
  const { t } = useTranslation();
  const [meetings, setMeetings] = useState<Meeting[] | null>(null);
  const [error, setError] = useState("");
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    api.meetings().then(
      (m) => live && setMeetings(m),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [attempt]);
  const shown = (meetings ?? []).filter(
    (m) => !props.project || projectKey(projectOf(m.tags)) === projectKey(props.project),
  );
  return (
    <div className="mx-auto max-w-3xl space-y-4 p-6">
      <h1 className="text-2xl font-semibold">{props.project ?? t("meetingList.title")}</h1>
      {error ? (
        <div className="space-y-2">
          <StatusText tone="error">{t("meetingList.loadFailed", { error })}</StatusText>
          <Button
            variant="outline"
            onClick={() => {
              setError("");
              setAttempt(attempt + 1);
            }}
          >
            {t("common.tryAgain")}
          </Button>
        </div>
      ) : meetings === null ? (
        <>
          <StatusText>{t("meetingList.loading")}</StatusText>
          <Skeleton className="h-20" />
        </>
      ) : meetings.length === 0 ? (
        <div>
          <p className="font-medium">{t("meetingList.emptyTitle")}</p>
          <p className="text-sm text-muted-foreground">{t("meetingList.emptyBody")}</p>
        </div>
      ) : (
        <ul className="space-y-2" data-testid="meeting-list">
          {shown.map((m) => (
            <li key={m.id} className="rounded-lg border bg-card p-3">
              <button
                type="button"
                className="text-left font-medium hover:underline"
                onClick={() => props.onOpenMeeting(m)}
              >
                {m.title}
              </button>
              {!m.ended_at && <span className="ml-2 text-xs text-destructive">{t("meetingList.live")}</span>}
              <p className="text-sm text-muted-foreground">
                {m.ended_at
                  ? formatDateTimeRange(m.started_at, m.ended_at)
                  : t("meetingList.startedAt", { time: formatDateTime(m.started_at) })}
              </p>
              {projectOf(m.tags) && <ProjectBadge name={projectOf(m.tags)} />}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function ProjectsView() {
  const { t } = useTranslation();
  return (
    <div className="mx-auto max-w-3xl space-y-2 p-6">
      <h1 className="text-2xl font-semibold">{t("meetingList.projectsTitle")}</h1>
      <p className="text-sm text-muted-foreground">{t("meetingList.projectsIntro")}</p>
    </div>
  );
}

export function TranscriptLines({ id, poll }: { id: string; poll?: boolean }) {
  const { t } = useTranslation();
  const [lines, setLines] = useState<Utterance[]>([]);
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    let cursor = 0;
    const seen = new Set<number>();
    const load = () =>
      api.transcript(id, cursor).then(
        (a) => {
          if (!live) return;
          setError("");
          const fresh = a.utterances.filter((u) => !seen.has(u.seq));
          fresh.forEach((u) => seen.add(u.seq));
          cursor = Math.max(cursor, a.cursor);
          if (fresh.length) setLines((l) => [...l, ...fresh]);
        },
        (e) => live && setError(errorText(e)),
      );
    void load();
    const timer = poll ? setInterval(load, 1500) : undefined;
    return () => {
      live = false;
      if (timer) clearInterval(timer);
    };
  }, [id, poll]);
  return (
    <div>
      <StatusText tone="error">{error}</StatusText>
      <ol role="log" aria-label={t("liveMeeting.transcriptLog")} className="space-y-2" data-testid="transcript">
        {lines.map((u) => (
          <li key={u.seq} className="text-base leading-relaxed">
            <p>{u.text}</p>
            {u.translated && <p className="text-muted-foreground">{u.translated}</p>}
          </li>
        ))}
      </ol>
      {lines.length === 0 && (
        <p className="text-sm text-muted-foreground">
          {t(poll ? "liveMeeting.waiting" : "meetingDetail.noTranscript")}
        </p>
      )}
    </div>
  );
}

export function MeetingSkeleton() {
  const { t } = useTranslation();
  return (
    <div className="mx-auto max-w-3xl space-y-3 p-6">
      <StatusText>{t("viewSkeletons.loadingMeeting")}</StatusText>
      <Skeleton className="h-8 w-1/2" />
      <Skeleton className="h-40" />
    </div>
  );
}
