// What installing a downloaded update does, said before the user confirms it:
// Parlox quits and starts again, and a meeting being recorded stops recording
// (it stays open, without an end, until the user ends it). The open meeting is
// read again every few seconds while the confirmation shows.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { usePoll } from "@/hooks/usePoll";
import { runningPollMs } from "@/hooks/useRunningMeetingPoll";
import { api } from "@/lib/api";

export function UpdateConfirmText() {
  const { t } = useTranslation();
  const [recording, setRecording] = useState<string | null>(null);
  usePoll(
    (signal) => api.meetings(undefined, signal),
    { onAnswer: (list) => setRecording(list.find((m) => !m.ended_at)?.title ?? null) },
    runningPollMs,
    "update-confirm",
  );
  return (
    <>
      {t("updateBanner.confirmBody")}
      {recording !== null && <> {t("updateBanner.confirmRecording", { title: recording })}</>}
    </>
  );
}
