// The meeting list a meeting was opened from, a project's list or the list of
// all meetings: deleting the meeting goes back to it. A meeting reached any
// other way (from the action items, by its address from another view, or
// after another meeting) goes back to the list of all meetings.
import { useCallback, useEffect, useRef } from "react";
import type { Route } from "@/lib/router";

type ListRoute = Extract<Route, { name: "meetings" }>;

export function useListOrigin(route: Route): () => ListRoute {
  // The list last shown, and the one meeting shown since (its tabs, its live
  // view and its detail are the same meeting).
  const origin = useRef<{ list: ListRoute; id?: string } | null>(null);
  useEffect(() => {
    const from = origin.current;
    if (route.name === "meetings") origin.current = { list: route };
    else if ((route.name === "meeting" || route.name === "live") && from && (from.id ?? route.id) === route.id)
      origin.current = { list: from.list, id: route.id };
    else origin.current = null;
  }, [route]);
  return useCallback(() => origin.current?.list ?? { name: "meetings" }, []);
}
