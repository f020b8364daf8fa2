// Reads the meeting list every few seconds for as long as the frame is shown,
// so the frame follows a meeting started or ended elsewhere (the tray, a
// shortcut, another page). Failed reads are skipped until the next one.
import { useEffect, useEffectEvent } from "react";
import { api } from "@/lib/api";
import type { Meeting } from "@/lib/types";

export const runningPollMs = 3000;

export function useRunningMeetingPoll(onList: (list: Meeting[]) => void): void {
  const take = useEffectEvent(onList);
  useEffect(() => {
    let live = true;
    const poll = () =>
      api.meetings().then(
        (list) => {
          if (live) take(list);
        },
        () => {},
      );
    void poll();
    const timer = setInterval(() => void poll(), runningPollMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
}
