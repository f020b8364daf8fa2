// What installing a downloaded update does, said before the user confirms it:
// Parlox quits and starts again, and a meeting being recorded stops recording
// (it stays open, without an end, until the user ends it). Being recorded is
// what the service's live state says while the confirmation shows: a meeting
// left open that nothing records is not one.
import { useTranslation } from "react-i18next";
import { useRecordingMeetings } from "@/hooks/useRecordingMeetings";

export function UpdateConfirmText() {
  const { t } = useTranslation();
  const recording = useRecordingMeetings()?.[0];
  return (
    <>
      {t("updateBanner.confirmBody")}
      {recording && <> {t("updateBanner.confirmRecording", { title: recording.title ?? recording.id })}</>}
    </>
  );
}
