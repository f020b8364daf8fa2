// The meeting a detail page shows: the handed-in document at once, then the
// one read when the page opens (a failed read keeps the handed-in one). Every
// update's answer replaces it in the order the updates were sent: an answer
// older than one already shown is dropped.
import { useCallback, useRef, useState } from "react";
import { api } from "@/lib/api";
import type { Meeting, MeetingPatch } from "@/lib/types";
import { usePoll } from "./usePoll";

export interface MeetingHandle {
  meeting: Meeting;
  // Sends an update and shows the meeting of its answer.
  update: <A extends Meeting>(send: () => Promise<A>) => Promise<A>;
  // Changes fields of the meeting (the update the page's controls send).
  patch: (patch: MeetingPatch) => Promise<void>;
  // Changes the shown meeting without a request (an action item ticked
  // before its update answers).
  edit: (change: (m: Meeting) => Meeting) => void;
}

export function useMeeting(id: string, handedIn: Meeting): MeetingHandle {
  const [meeting, setMeeting] = useState<Meeting>(handedIn);
  const updates = useRef({ sent: 0, shown: 0 });
  const show = useCallback((n: number, m: Meeting) => {
    if (n < updates.current.shown) return;
    updates.current.shown = n;
    setMeeting(m);
  }, []);

  usePoll(
    async (signal) => {
      const n = ++updates.current.sent;
      return { n, m: await api.meeting(id, signal) };
    },
    { onAnswer: ({ n, m }) => show(n, m) },
    null,
    id,
  );

  const update = useCallback(
    async <A extends Meeting>(send: () => Promise<A>): Promise<A> => {
      const n = ++updates.current.sent;
      const answer = await send();
      show(n, answer);
      return answer;
    },
    [show],
  );
  const patch = useCallback(
    async (change: MeetingPatch) => {
      await update(() => api.updateMeeting(id, change));
    },
    [id, update],
  );
  return { meeting, update, patch, edit: setMeeting };
}
