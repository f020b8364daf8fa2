// Minimal views that hold the routes until their full versions land: each
// shows the route's data as plain text so the frame can be used end to end.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, errorText } from "@/lib/api";
import type { Utterance } from "@/lib/types";
import { Skeleton } from "@/components/ui/skeleton";
import { StatusText } from "@/components/ui/status-text";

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
