// Which stretches of a meeting got no live lines, and why, while the
// recording has not been transcribed again: the recording keeps that audio,
// except where it could not be saved and holds silence.
import { AlertTriangle } from "lucide-react";
import { useTranslation } from "react-i18next";
import { liveGapTexts } from "@/lib/meetingDetail";
import type { Meeting } from "@/lib/types";

export function LiveGapsNotice({ meeting }: { meeting: Meeting }) {
  const { t } = useTranslation();
  const items = liveGapTexts(meeting);
  if (!items.length) return null;
  const gaps = meeting.live_gaps ?? [];
  const kept = gaps.some((g) => g.cause !== "not_saved");
  const silent = gaps.some((g) => g.cause === "not_saved");
  return (
    <section aria-labelledby="live-gaps-title" className="space-y-1 rounded-lg border p-3 text-sm">
      <p id="live-gaps-title" className="flex items-start gap-2 font-medium text-warning">
        <AlertTriangle aria-hidden="true" className="mt-0.5 size-4 shrink-0" />
        {t("meetingDetail.liveGaps.title")}
      </p>
      <ul className="list-disc space-y-0.5 pl-10 break-words">
        {items.map((text, i) => (
          <li key={i}>{text}</li>
        ))}
      </ul>
      {kept && <p className="text-muted-foreground">{t("meetingDetail.liveGaps.recordingKeeps")}</p>}
      {silent && <p className="text-muted-foreground">{t("meetingDetail.liveGaps.recordingSilent")}</p>}
    </section>
  );
}
