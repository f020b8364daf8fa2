// The meetings being recorded (those a live pipeline records, newest first),
// watched while the view is shown; undefined until the service first answers.
import { useEffect, useSyncExternalStore } from "react";
import { getRecording, subscribeLive, watchLive } from "@/lib/stores";
import type { RecordingMeeting } from "@/lib/types";

export function useRecordingMeetings(): RecordingMeeting[] | undefined {
  useEffect(watchLive, []);
  return useSyncExternalStore(subscribeLive, getRecording);
}
