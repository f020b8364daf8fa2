// The meeting the page shows and the meeting that is recording. The meeting
// a route names is loaded when it is not the one already held; a route to a
// meeting that does not exist leads to the list with a notice. The live route
// of an ended meeting turns into its detail and the other way round, and a
// meeting ended elsewhere is noticed (hooks/useRunningMeetingPoll). The meeting being
// recorded is the first that the service's live state names (a meeting
// started or ended elsewhere shows within one of its reads); a meeting that
// has not ended but that nothing records is not it.
import { useCallback, useEffect, useEffectEvent, useState } from "react";
import { api } from "@/lib/api";
import { isEndingHere } from "@/lib/endingHere";
import { navigate, type Route } from "@/lib/router";
import type { Meeting, RecordingMeeting } from "@/lib/types";
import { useLatestRequest } from "./useLatestRequest";
import type { Notice } from "./useNotice";
import { useRecordingMeetings } from "./useRecordingMeetings";
import { useRunningMeetingPoll } from "./useRunningMeetingPoll";

export interface CurrentMeeting {
  current: Meeting | null;
  setCurrent: (m: Meeting | null) => void;
  running: RecordingMeeting | null;
  // Shows a meeting: the live view until it has ended, else its detail.
  openMeeting: (m: Meeting) => void;
  openMeetingById: (id: string) => void;
}

export function useCurrentMeeting(route: Route, showNotice: (n: Notice) => void): CurrentMeeting {
  const [current, setCurrent] = useState<Meeting | null>(null);
  const recording = useRecordingMeetings();
  const running = recording?.[0] ?? null;
  // Loads can overlap: a new one aborts the one before, so only the latest
  // one's answer is applied.
  const loads = useLatestRequest();

  const missingMeeting = useCallback(
    (replace: boolean) => {
      setCurrent(null);
      navigate({ name: "meetings" }, replace);
      showNotice({ text: "app.missingMeeting", fragment: "#/meetings" });
    },
    [showNotice],
  );

  const openMeeting = useCallback((m: Meeting) => {
    setCurrent(m);
    navigate(m.ended_at ? { name: "meeting", id: m.id, tab: "overview" } : { name: "live", id: m.id });
  }, []);

  const openMeetingById = useCallback(
    (id: string) => {
      const signal = loads.next();
      api.meeting(id, signal).then(
        (m) => {
          if (!signal.aborted) openMeeting(m);
        },
        () => {
          if (!signal.aborted) missingMeeting(false);
        },
      );
    },
    [loads, openMeeting, missingMeeting],
  );

  // Load the meeting that the route names.
  const routeId = route.name === "meeting" || route.name === "live" ? route.id : undefined;
  const loadRouteMeeting = useEffectEvent((id: string) => {
    // Back on the meeting shown: a load of another one the route left is dropped.
    if (current?.id === id) {
      loads.drop();
      return;
    }
    const signal = loads.next();
    api.meeting(id, signal).then(
      (m) => {
        if (signal.aborted) return;
        setCurrent(m);
      },
      () => {
        if (!signal.aborted) missingMeeting(true);
      },
    );
  });
  useEffect(() => {
    if (routeId !== undefined) loadRouteMeeting(routeId);
  }, [routeId]);

  // Live route of an ended meeting -> detail; detail of a running one -> live.
  useEffect(() => {
    if (!current || current.id !== routeId) return;
    if (route.name === "live" && current.ended_at) {
      navigate({ name: "meeting", id: current.id, tab: "overview" }, true);
    } else if (route.name === "meeting" && !current.ended_at) {
      navigate({ name: "live", id: current.id }, true);
    }
  }, [current, routeId, route.name]);

  useRunningMeetingPoll(current, recording, (fresh) => {
    // This page's own end goes on with the meeting as the end left it.
    if (isEndingHere(fresh.id)) return;
    setCurrent((cur) => (cur && !cur.ended_at && cur.id === fresh.id && fresh.ended_at ? fresh : cur));
  });

  return { current, setCurrent, running, openMeeting, openMeetingById };
}
