import { Sparkles } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";
import type { MeetingSummary } from "@/hooks/useMeetingSummary";

// Create the summary, or redo it (outlined) once the meeting has one.
export function SummaryButton({ summary, refined }: { summary: MeetingSummary; refined: boolean }) {
  const { t } = useTranslation();
  return (
    <Button variant={refined ? "outline" : "default"} busy={summary.running} onClick={summary.create}>
      {summary.running ? <Spinner /> : <Sparkles />}
      {summary.running
        ? t("meetingDetail.creatingSummary")
        : refined
          ? t("meetingDetail.redoSummary")
          : t("meetingDetail.createSummary")}
    </Button>
  );
}
