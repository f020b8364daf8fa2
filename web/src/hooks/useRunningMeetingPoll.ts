// Follows a meeting ended elsewhere (the tray, a shortcut, another page, an
// assistant) while the frame shows it open. Which meetings record is the live
// state's to say (hooks/useRecordingMeetings): while the live state names the
// meeting, nothing more is read; once it does not (it was ended, or it never
// recorded: its capture did not start), the meeting itself is read at once
// and every few seconds, never the whole meeting list. Failed reads are
// skipped until the next one.
import { api } from "@/lib/api";
import type { Meeting, RecordingMeeting } from "@/lib/types";
import { usePoll } from "./usePoll";

export const runningPollMs = 3000;

export function useRunningMeetingPoll(
  open: Meeting | null,
  recording: RecordingMeeting[] | undefined,
  onMeeting: (m: Meeting) => void,
): void {
  const id = open && !open.ended_at ? open.id : "";
  const watched = id !== "" && recording !== undefined && !recording.some((r) => r.id === id);
  usePoll((signal) => api.meeting(id, signal), { onAnswer: onMeeting }, runningPollMs, `running:${id}`, watched);
}
