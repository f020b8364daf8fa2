// The page's route, read from the URL fragment and kept canonical: a
// fragment that names the route another way is replaced in place.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import {
  currentHash,
  navigate,
  parseRoute,
  routeHash,
  subscribeHash,
  viewOf,
  type Route,
  type ViewName,
} from "@/lib/router";

// The current fragment, following changes.
function useHash(): string {
  return useSyncExternalStore(subscribeHash, currentHash, () => "");
}

export function useRoute(): { hash: string; route: Route; view: ViewName } {
  const hash = useHash();
  const route = useMemo(() => parseRoute(hash), [hash]);
  // The fragment as it is now, not as this render read it: a view's own effect
  // (which runs first) may already have rewritten it, and must not be undone.
  useEffect(() => {
    const now = parseRoute(window.location.hash);
    if (window.location.hash !== routeHash(now)) navigate(now, true);
  }, [route]);
  return { hash, route, view: viewOf(route) };
}
