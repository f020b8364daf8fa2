import { describe, expect, it } from "vitest";
import { meetingTab, parseRoute, routeHash, viewOf, navigate, type Route } from "@/lib/router";

describe("parseRoute", () => {
  const cases: [string, Route][] = [
    ["", { name: "meetings" }],
    ["#", { name: "meetings" }],
    ["#/", { name: "meetings" }],
    ["#/meetings", { name: "meetings" }],
    ["#/meetings?project=", { name: "meetings" }],
    ["#/meetings?project=%20Apollo%20", { name: "meetings", project: "Apollo" }],
    ["#/meetings?project=R%26D%20team", { name: "meetings", project: "R&D team" }],
    ["#/meetings/abc", { name: "meeting", id: "abc", tab: "overview" }],
    ["#/meetings/abc?tab=mindmap", { name: "meeting", id: "abc", tab: "mindmap" }],
    ["#/meetings/abc?tab=bogus", { name: "meeting", id: "abc", tab: "overview" }],
    ["#/meetings/a%2Fb", { name: "meeting", id: "a/b", tab: "overview" }],
    ["#/meetings/%E0%A4%A", { name: "meetings" }],
    ["#/meetings/abc/extra", { name: "meetings" }],
    ["#//meetings//abc//", { name: "meeting", id: "abc", tab: "overview" }],
    ["#/live/abc", { name: "live", id: "abc" }],
    ["#/live", { name: "meetings" }],
    ["#/live/%ZZ", { name: "meetings" }],
    ["#/projects", { name: "projects" }],
    ["#/projects/x", { name: "meetings" }],
    ["#/action-items", { name: "action-items" }],
    ["#/action-items/x", { name: "meetings" }],
    ["#/settings", { name: "settings" }],
    ["#/settings/cloud", { name: "settings", section: "cloud" }],
    ["#/settings/not-a-section", { name: "settings", section: "not-a-section" }],
    ["#/nowhere", { name: "meetings" }],
    ["#/Meetings", { name: "meetings" }],
  ];
  it.each(cases)("%s", (fragment, route) => {
    expect(parseRoute(fragment)).toEqual(route);
  });
});

describe("routeHash", () => {
  const cases: [Route, string][] = [
    [{ name: "meetings" }, "#/meetings"],
    [{ name: "meetings", project: "R&D team" }, "#/meetings?project=R%26D%20team"],
    [{ name: "meeting", id: "abc", tab: "overview" }, "#/meetings/abc"],
    [{ name: "meeting", id: "a/b", tab: "flows" }, "#/meetings/a%2Fb?tab=flows"],
    [{ name: "live", id: "abc" }, "#/live/abc"],
    [{ name: "projects" }, "#/projects"],
    [{ name: "action-items" }, "#/action-items"],
    [{ name: "settings" }, "#/settings"],
    [{ name: "settings", section: "mcp" }, "#/settings/mcp"],
  ];
  it.each(cases)("%j", (route, hash) => {
    expect(routeHash(route)).toBe(hash);
    expect(parseRoute(hash)).toEqual(route);
  });
});

describe("views and tabs", () => {
  it("maps routes to views", () => {
    expect(viewOf({ name: "meetings" })).toBe("list");
    expect(viewOf({ name: "meeting", id: "x", tab: "overview" })).toBe("detail");
    expect(viewOf({ name: "live", id: "x" })).toBe("live");
    expect(viewOf({ name: "settings" })).toBe("settings");
  });
  it("takes unknown tabs as the overview", () => {
    expect(meetingTab("transcript")).toBe("transcript");
    expect(meetingTab("TRANSCRIPT")).toBe("overview");
    expect(meetingTab(undefined)).toBe("overview");
  });
});

describe("navigate", () => {
  it("pushes or replaces history entries and announces the change", () => {
    window.history.replaceState(null, "", "/#/meetings");
    let events = 0;
    const on = () => events++;
    window.addEventListener("parlox:route", on);
    const before = window.history.length;
    navigate({ name: "projects" });
    expect(window.location.hash).toBe("#/projects");
    expect(window.history.length).toBe(before + 1);
    navigate({ name: "action-items" }, true);
    expect(window.location.hash).toBe("#/action-items");
    expect(window.history.length).toBe(before + 1);
    navigate({ name: "action-items" });
    expect(window.history.length).toBe(before + 1);
    expect(events).toBe(2);
    window.removeEventListener("parlox:route", on);
  });
});
