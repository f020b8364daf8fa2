// The meeting a detail page shows: the handed-in document at once, then the
// one read when the page opens (a failed read keeps the handed-in one). Every
// update's answer replaces it in the order the updates were sent: an answer
// older than one already shown is dropped. A meeting that ended a moment ago
// may still be recording what its engine finished while it drained (the
// stretches without live lines, written after the end): it is read again
// every 2 s until that is surely over.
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

// How long after its end a meeting may still be draining (the pipeline's
// drain limit and the engine's shut-down, with room to spare), and how often
// it is read meanwhile.
export const drainMs = 20000;
export const drainPollMs = 2000;

function draining(m: Meeting, now: number): boolean {
  const ended = m.ended_at ? Date.parse(m.ended_at) : NaN;
  return !Number.isNaN(ended) && now - ended < drainMs;
}

export function useMeeting(id: string, handedIn: Meeting): MeetingHandle {
  const [meeting, setMeeting] = useState<Meeting>(handedIn);
  const [recent, setRecent] = useState(() => draining(handedIn, Date.now()));
  const updates = useRef({ sent: 0, shown: 0 });
  const show = useCallback((n: number, m: Meeting) => {
    if (n < updates.current.shown) return;
    updates.current.shown = n;
    setMeeting(m);
  }, []);

  const read = async (signal: AbortSignal) => {
    const n = ++updates.current.sent;
    return { n, m: await api.meeting(id, signal) };
  };
  const shown = ({ n, m }: { n: number; m: Meeting }) => {
    show(n, m);
    setRecent(draining(m, Date.now()));
  };
  usePoll(read, { onAnswer: shown }, null, id);
  usePoll(read, { onAnswer: shown }, drainPollMs, `${id}#drain`, recent, "later");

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
