// Page routes in the URL fragment.

export type MeetingTab = "overview" | "mindmap" | "flows" | "transcript";

export type Route =
  | { name: "meetings"; project?: string }
  | { name: "meeting"; id: string; tab: MeetingTab }
  | { name: "live"; id: string }
  | { name: "projects" }
  | { name: "action-items" }
  | { name: "settings"; section?: string };

export type ViewName = "list" | "detail" | "live" | "projects" | "action-items" | "settings";

export const routeEvent = "parlox:route";

const tabs: readonly MeetingTab[] = ["overview", "mindmap", "flows", "transcript"];

export function meetingTab(text: string | null | undefined): MeetingTab {
  return (tabs as readonly string[]).includes(text ?? "") ? (text as MeetingTab) : "overview";
}

function decode(piece: string | undefined): string | undefined {
  if (piece === undefined) return undefined;
  try {
    return decodeURIComponent(piece);
  } catch {
    return undefined;
  }
}

export function parseRoute(fragment: string): Route {
  let rest = fragment.startsWith("#") ? fragment.slice(1) : fragment;
  const q = rest.indexOf("?");
  const query = new URLSearchParams(q >= 0 ? rest.slice(q + 1) : "");
  rest = q >= 0 ? rest.slice(0, q) : rest;
  const pieces = rest.split("/").filter((p) => p !== "");
  if (pieces.length > 2) return { name: "meetings" };
  const [first, rawSecond] = pieces;
  const second = decode(rawSecond);
  switch (first) {
    case "meetings": {
      if (rawSecond === undefined) {
        const project = (query.get("project") ?? "").trim();
        return project ? { name: "meetings", project } : { name: "meetings" };
      }
      if (second !== undefined) return { name: "meeting", id: second, tab: meetingTab(query.get("tab")) };
      return { name: "meetings" };
    }
    case "projects":
      return rawSecond === undefined ? { name: "projects" } : { name: "meetings" };
    case "action-items":
      return rawSecond === undefined ? { name: "action-items" } : { name: "meetings" };
    case "live":
      return second !== undefined ? { name: "live", id: second } : { name: "meetings" };
    case "settings":
      return second !== undefined ? { name: "settings", section: second } : { name: "settings" };
    default:
      return { name: "meetings" };
  }
}

export function routeHash(route: Route): string {
  const enc = encodeURIComponent;
  switch (route.name) {
    case "meetings":
      return route.project ? `#/meetings?project=${enc(route.project)}` : "#/meetings";
    case "meeting":
      return `#/meetings/${enc(route.id)}` + (route.tab !== "overview" ? `?tab=${route.tab}` : "");
    case "live":
      return `#/live/${enc(route.id)}`;
    case "projects":
      return "#/projects";
    case "action-items":
      return "#/action-items";
    case "settings":
      return route.section !== undefined ? `#/settings/${enc(route.section)}` : "#/settings";
  }
}

export function viewOf(route: Route): ViewName {
  if (route.name === "meetings") return "list";
  if (route.name === "meeting") return "detail";
  return route.name;
}

export function navigate(route: Route, replace = false): void {
  const hash = routeHash(route);
  if (window.location.hash === hash) return;
  const url = window.location.pathname + window.location.search + hash;
  if (replace) window.history.replaceState(window.history.state, "", url);
  else window.history.pushState(null, "", url);
  window.dispatchEvent(new Event(routeEvent));
}

// Calls back on every change of the fragment.
export function subscribeHash(cb: () => void): () => void {
  window.addEventListener("hashchange", cb);
  window.addEventListener("popstate", cb);
  window.addEventListener(routeEvent, cb);
  return () => {
    window.removeEventListener("hashchange", cb);
    window.removeEventListener("popstate", cb);
    window.removeEventListener(routeEvent, cb);
  };
}

export function currentHash(): string {
  return window.location.hash;
}

export function currentRoute(): Route {
  return parseRoute(window.location.hash);
}
