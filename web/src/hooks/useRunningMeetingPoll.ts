// Reads the meeting list every few seconds for as long as the frame is shown,
// so the frame follows a meeting ended elsewhere (the tray, a shortcut,
// another page). Failed reads are skipped until the next one. Which meeting
// records is the live state's to say (hooks/useRecordingMeetings), not the
// list's: a meeting without an end time may record nothing.
import { api } from "@/lib/api";
import type { Meeting } from "@/lib/types";
import { usePoll } from "./usePoll";

export const runningPollMs = 3000;

export function useRunningMeetingPoll(onList: (list: Meeting[]) => void): void {
  usePoll((signal) => api.meetings(undefined, signal), { onAnswer: onList }, runningPollMs, "running");
}
