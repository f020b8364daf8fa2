import { ArrowLeft } from "lucide-react";
import { useTranslation } from "react-i18next";
import { formatDateTimeRange } from "@/lib/format";
import type { Meeting } from "@/lib/types";
import type { MeetingTab } from "@/lib/router";
import { Button } from "@/components/ui/button";
import { TranscriptLines } from "./placeholders";

export function MeetingDetail(props: {
  id: string;
  meeting: Meeting;
  tab: MeetingTab;
  onBack: () => void;
  onDeleted: () => void;
}) {
  const { t } = useTranslation();
  const m = props.meeting;
  return (
    <div className="mx-auto max-w-3xl space-y-4 p-6">
      <Button variant="ghost" size="sm" onClick={props.onBack}>
        <ArrowLeft />
        {t("meetingDetail.backToMeetings")}
      </Button>
      <h1 className="text-2xl font-semibold" data-testid="meeting-title">
        {m.title}
      </h1>
      <p className="text-sm text-muted-foreground">{formatDateTimeRange(m.started_at, m.ended_at)}</p>
      {m.summary ? (
        <section>
          <h2 className="font-semibold">{t("meetingDetail.sectionSummary")}</h2>
          <p className="whitespace-pre-wrap">{m.summary}</p>
        </section>
      ) : null}
      <section>
        <h2 className="mb-2 font-semibold">{t("meetingDetail.tabTranscript")}</h2>
        <TranscriptLines id={props.id} />
      </section>
    </div>
  );
}
