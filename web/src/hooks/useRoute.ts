// The page's route, read from the URL fragment and kept canonical: a
// fragment that names the route another way is replaced in place.
import { useEffect, useMemo } from "react";
import { navigate, parseRoute, routeHash, useHash, viewOf, type Route, type ViewName } from "@/lib/router";

export function useRoute(): { hash: string; route: Route; view: ViewName } {
  const hash = useHash();
  const route = useMemo(() => parseRoute(hash), [hash]);
  useEffect(() => {
    if (window.location.hash !== routeHash(route)) navigate(route, true);
  }, [route]);
  return { hash, route, view: viewOf(route) };
}
