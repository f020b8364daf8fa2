import { act, fireEvent, render, renderHook, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "@/App";
import { useCurrentMeeting } from "@/hooks/useCurrentMeeting";
import type { Route } from "@/lib/router";
import { resetConfigStateForTests } from "@/lib/stores";
import { keepUnsentNote, resetUnsentNotesForTests, unsentNote } from "@/lib/unsentNotes";
import type { Meeting } from "@/lib/types";
import { deferred } from "./fake-api";
import { installFakeBridge, removeFakeBridge } from "./fake-bridge";

// A small stand-in for the local API service. `recording` names the meetings
// a live pipeline records; a meeting without an end time that it does not
// name records nothing.
function fakeService(state: { settings: unknown; meetings: Meeting[]; recording?: string[] }) {
  return vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = new URL(input instanceof Request ? input.url : input, "http://parlox.test");
    const json = (v: unknown, status = 200) =>
      new Response(JSON.stringify(v), { status, headers: { "Content-Type": "application/json" } });
    if (init?.method === "DELETE" && url.pathname.startsWith("/api/meetings/")) {
      const id = decodeURIComponent(url.pathname.slice("/api/meetings/".length));
      state.meetings = state.meetings.filter((x) => x.id !== id);
      return json({ status: "ok" });
    }
    if (url.pathname === "/api/config") return state.settings ? json(state.settings) : json({ error: "boom" }, 500);
    if (url.pathname === "/api/meetings") return json(state.meetings);
    if (url.pathname === "/api/live") {
      const recording = state.meetings.filter((x) => !x.ended_at && (state.recording ?? []).includes(x.id));
      return json({ recording: recording.map((x) => ({ id: x.id, title: x.title, started_at: x.started_at })) });
    }
    if (url.pathname === "/api/projects") return json([]);
    const end = /^\/api\/meetings\/([^/]+)\/end$/.exec(url.pathname);
    if (end && init?.method === "POST") {
      const id = decodeURIComponent(end[1]);
      state.meetings = state.meetings.map((x) => (x.id === id ? { ...x, ended_at: "2026-03-02T11:00:00Z" } : x));
      state.recording = (state.recording ?? []).filter((x) => x !== id);
      return json({ status: "ok" });
    }
    const note = /^\/api\/meetings\/([^/]+)\/notes$/.exec(url.pathname);
    if (note && init?.method === "POST") {
      const id = decodeURIComponent(note[1]);
      const text = (JSON.parse(init.body as string) as { note: string }).note;
      state.meetings = state.meetings.map((x) => (x.id === id ? { ...x, notes: [...(x.notes ?? []), text] } : x));
      return json({ status: "ok" });
    }
    const m = /^\/api\/meetings\/([^/]+)(\/transcript)?$/.exec(url.pathname);
    if (m) {
      if (m[2]) return json({ utterances: [], cursor: 0 });
      const found = state.meetings.find((x) => x.id === decodeURIComponent(m[1]));
      return found ? json(found) : json({ error: "meeting not found", code: "meeting_not_found" }, 404);
    }
    return json({ error: "not here" }, 404);
  });
}

const ended: Meeting = {
  id: "e1",
  title: "Retro",
  started_at: "2026-03-01T10:00:00Z",
  ended_at: "2026-03-01T11:00:00Z",
};
const running: Meeting = { id: "r1", title: "Planning <b>now</b>", started_at: "2026-03-02T10:00:00Z" };

// Load the lazily loaded views once up front so each test measures the frame, not the module loader.
beforeAll(async () => {
  await Promise.all([
    import("@/views/Onboarding"),
    import("@/views/Settings"),
    import("@/views/MeetingDetail"),
    import("@/views/ActionItems"),
  ]);
});

beforeEach(() => {
  resetConfigStateForTests();
  resetUnsentNotesForTests();
  window.history.replaceState(null, "", "/");
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  removeFakeBridge();
  localStorage.clear();
});

function at(hash: string) {
  window.history.replaceState(null, "", `/${hash}`);
}

describe("application frame", () => {
  it("shows first-run set-up on the list but not on settings", async () => {
    vi.stubGlobal("fetch", fakeService({ settings: { setup: "" }, meetings: [] }));
    at("#/meetings");
    render(<App />);
    await screen.findByRole("heading", { name: "Welcome to Parlox" });
    act(() => {
      window.location.hash = "#/settings";
    });
    await screen.findByRole("heading", { name: "Settings" });
  });

  it("has no gate when the settings cannot be read", async () => {
    vi.stubGlobal("fetch", fakeService({ settings: null, meetings: [ended] }));
    at("#/meetings");
    render(<App />);
    await screen.findByRole("button", { name: "Retro" });
  });

  it("takes an unknown meeting to the list with a notice, replacing the entry", async () => {
    vi.stubGlobal("fetch", fakeService({ settings: { setup: "custom" }, meetings: [] }));
    at("#/meetings/nope");
    const length = window.history.length;
    render(<App />);
    await screen.findByText("Couldn’t open that meeting. It may have been deleted; pick one from the list instead.");
    expect(window.location.hash).toBe("#/meetings");
    expect(window.history.length).toBe(length);
  });

  it("aborts the load of a meeting the route left, whose late answer or failure shows nothing", async () => {
    const loads = new Map<string, { signal: AbortSignal; answer: ReturnType<typeof deferred<Response>> }>();
    vi.stubGlobal(
      "fetch",
      vi.fn((path: string, init?: RequestInit) => {
        if (path === "/api/meetings") return Promise.resolve(new Response("[]"));
        const answer = deferred<Response>();
        loads.set(decodeURIComponent(path.replace("/api/meetings/", "")), {
          signal: init?.signal as AbortSignal,
          answer,
        });
        return answer.promise;
      }),
    );
    const showNotice = vi.fn();
    const detail = (id: string): Route => ({ name: "meeting", id, tab: "overview" });
    const { result, rerender } = renderHook(({ route }) => useCurrentMeeting(route, showNotice), {
      initialProps: { route: detail("e1") },
    });
    rerender({ route: detail("e2") });
    expect(loads.get("e1")?.signal.aborted).toBe(true);
    expect(loads.get("e2")?.signal.aborted).toBe(false);
    const second = { ...ended, id: "e2", title: "Second" };
    await act(async () => loads.get("e2")?.answer.resolve(new Response(JSON.stringify(second))));
    await act(async () => loads.get("e1")?.answer.resolve(new Response(JSON.stringify(ended))));
    expect(result.current.current?.id).toBe("e2");
    // A load that fails after the route moved on reports no missing meeting.
    rerender({ route: detail("gone") });
    rerender({ route: detail("e3") });
    await act(async () => loads.get("gone")?.answer.resolve(new Response("{}", { status: 404 })));
    expect(showNotice).not.toHaveBeenCalled();
    expect(result.current.current?.id).toBe("e2");
  });

  it("drops the load of another meeting when the route goes back to the one shown", async () => {
    const loads = new Map<string, ReturnType<typeof deferred<Response>>>();
    vi.stubGlobal(
      "fetch",
      vi.fn((path: string) => {
        if (path === "/api/meetings") return Promise.resolve(new Response("[]"));
        const answer = deferred<Response>();
        loads.set(decodeURIComponent(path.replace("/api/meetings/", "")), answer);
        return answer.promise;
      }),
    );
    const showNotice = vi.fn();
    const detail = (id: string): Route => ({ name: "meeting", id, tab: "overview" });
    const { result, rerender } = renderHook(({ route }) => useCurrentMeeting(route, showNotice), {
      initialProps: { route: detail("e1") },
    });
    await act(async () => loads.get("e1")?.resolve(new Response(JSON.stringify(ended))));
    expect(result.current.current?.id).toBe("e1");
    // Away and straight back (Back in the browser) while the other meeting loads.
    for (const [id, answer] of [
      ["other", new Response(JSON.stringify({ ...ended, id: "other", title: "Other" }))],
      ["gone", new Response("{}", { status: 404 })],
    ] as const) {
      rerender({ route: detail(id) });
      rerender({ route: detail("e1") });
      await act(async () => loads.get(id)?.resolve(answer));
      expect(result.current.current?.id, id).toBe("e1");
    }
    expect(showNotice).not.toHaveBeenCalled();
  });

  it("redirects between the live view and the detail by the meeting's end", async () => {
    vi.stubGlobal("fetch", fakeService({ settings: { setup: "custom" }, meetings: [ended, running] }));
    at("#/live/e1");
    const { unmount } = render(<App />);
    await waitFor(() => expect(window.location.hash).toBe("#/meetings/e1"));
    await screen.findByTestId("meeting-title");
    unmount();
    at("#/meetings/r1?tab=flows");
    render(<App />);
    await waitFor(() => expect(window.location.hash).toBe("#/live/r1"));
  });

  it("follows a meeting ended elsewhere within one poll and lists the running one in the sidebar", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const state = { settings: { setup: "custom" }, meetings: [running, ended] as Meeting[], recording: ["r1"] };
    vi.stubGlobal("fetch", fakeService(state));
    at("#/live/r1");
    render(<App />);
    const live = await screen.findByRole("button", { name: "Planning <b>now</b>(recording)" });
    expect(live.hasAttribute("disabled")).toBe(false);
    state.meetings = [{ ...running, ended_at: "2026-03-02T11:00:00Z" }, ended];
    state.recording = [];
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3100);
    });
    await waitFor(() => expect(window.location.hash).toBe("#/meetings/r1"));
    await waitFor(() => expect(screen.getByRole("button", { name: "Live" }).hasAttribute("disabled")).toBe(true));
  });

  it("learns what records from the live state, never from the meeting list, on a meeting's page left idle", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const state = { settings: { setup: "custom" }, meetings: [running, ended] as Meeting[], recording: ["r1"] };
    const service = fakeService(state);
    vi.stubGlobal("fetch", service);
    const asked = (path: string) =>
      service.mock.calls.filter(
        ([input]) => new URL(input instanceof Request ? input.url : input, "http://parlox.test").pathname === path,
      ).length;
    for (const [route, title] of [
      ["#/meetings/e1", "Retro"],
      ["#/live/r1", "Planning <b>now</b>"],
    ]) {
      service.mockClear();
      at(route);
      const { unmount } = render(<App />);
      await screen.findByRole("heading", { name: title, level: 1 });
      // What the page reads as it opens (the tag suggestions of a meeting's page read the list once).
      await act(async () => {
        await vi.advanceTimersByTimeAsync(500);
      });
      const lists = asked("/api/meetings");
      await act(async () => {
        await vi.advanceTimersByTimeAsync(15_000);
      });
      expect(asked("/api/live")).toBeGreaterThanOrEqual(4);
      expect(asked("/api/meetings")).toBe(lists);
      // The meeting recording is not read again while the live state names it.
      expect(asked("/api/meetings/r1")).toBeLessThanOrEqual(1);
      unmount();
    }
  });

  it("marks in the sidebar the meeting a live pipeline records, not one left open that nothing records", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    // Left open by a program that was killed: no end time, and nothing records it.
    const leftOpen: Meeting = { id: "o1", title: "Left open", started_at: "2026-03-02T09:00:00Z" };
    const state = {
      settings: { setup: "custom" },
      meetings: [leftOpen, ended] as Meeting[],
      recording: [] as string[],
    };
    const service = fakeService(state);
    vi.stubGlobal("fetch", service);
    at("#/meetings");
    render(<App />);
    await screen.findByRole("button", { name: "Left open" });
    // Once the list has read the meetings and the frame the live state.
    const asked = (path: string) =>
      service.mock.calls.filter(
        ([input]) => new URL(input instanceof Request ? input.url : input, "http://parlox.test").pathname === path,
      ).length;
    await waitFor(() => expect(asked("/api/meetings") >= 1 && asked("/api/live") >= 1).toBe(true));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByRole("button", { name: "Live" }).hasAttribute("disabled")).toBe(true);
    expect(screen.queryByText("(recording)", { exact: false })).toBeNull();

    // A meeting started elsewhere (the tray) that records shows within one read.
    const started: Meeting = { id: "n1", title: "Started from the tray", started_at: "2026-03-02T10:00:00Z" };
    state.meetings = [started, leftOpen, ended];
    state.recording = ["n1"];
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3100);
    });
    const live = await screen.findByRole("button", { name: "Started from the tray(recording)" });
    fireEvent.click(live);
    await waitFor(() => expect(window.location.hash).toBe("#/live/n1"));
    await screen.findByRole("button", { name: "End meeting" });
  });

  it("a note typed when the meeting ends elsewhere is offered on its page and added from there", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const state = { settings: { setup: "custom" }, meetings: [running, ended] as Meeting[] };
    const service = fakeService(state);
    vi.stubGlobal("fetch", service);
    at("#/live/r1");
    render(<App />);
    const typed = "Ask Linh about the <b>budget</b>";
    fireEvent.change(await screen.findByLabelText("Note"), { target: { value: typed } });
    // The text outlives the live view: another page and back shows it again.
    act(() => {
      window.location.hash = "#/meetings";
    });
    await screen.findByRole("heading", { name: "Meetings" });
    act(() => {
      window.location.hash = "#/live/r1";
    });
    expect((await screen.findByLabelText<HTMLTextAreaElement>("Note")).value).toBe(typed);

    // Ended elsewhere: the next poll takes the page to the meeting's detail.
    state.meetings = [{ ...running, ended_at: "2026-03-02T11:00:00Z" }, ended];
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3100);
    });
    await waitFor(() => expect(window.location.hash).toBe("#/meetings/r1"));
    const offer = await screen.findByTestId("unsent-note");
    expect(offer.textContent).toContain("You were typing a note when the meeting ended.");
    const kept = screen.getByLabelText<HTMLTextAreaElement>("Note not yet added");
    expect(kept.value).toBe(typed);
    fireEvent.change(kept, { target: { value: `${typed} and the room` } });
    fireEvent.click(screen.getByRole("button", { name: "Add to the meeting" }));
    await screen.findByText("Note added to the meeting.");
    expect(screen.queryByTestId("unsent-note")).toBeNull();
    expect(state.meetings[0].notes).toEqual([`${typed} and the room`]);
    await screen.findByText(`${typed} and the room`);
    // Added once: the page offers it no more.
    act(() => {
      window.location.hash = "#/meetings";
    });
    await screen.findByRole("heading", { name: "Meetings" });
    act(() => {
      window.location.hash = "#/meetings/r1";
    });
    await screen.findByTestId("meeting-title");
    expect(screen.queryByTestId("unsent-note")).toBeNull();
  });

  it("a kept note can be let go, and one ended in the page after the warning is not offered", async () => {
    const state = { settings: { setup: "custom" }, meetings: [running, ended] as Meeting[] };
    vi.stubGlobal("fetch", fakeService(state));
    keepUnsentNote("e1", "said before it ended");
    at("#/meetings/e1");
    render(<App />);
    await screen.findByTestId("unsent-note");
    fireEvent.click(screen.getByRole("button", { name: "Discard" }));
    expect(screen.queryByTestId("unsent-note")).toBeNull();
    expect(unsentNote("e1")).toBe("");
    expect(state.meetings[1].notes).toBeUndefined();

    // Ending in the page warns that the typed note is not saved; confirmed, it is let go.
    act(() => {
      window.location.hash = "#/live/r1";
    });
    fireEvent.change(await screen.findByLabelText("Note"), { target: { value: "not this one" } });
    fireEvent.click(screen.getByRole("button", { name: "End meeting" }));
    const confirm = await screen.findByRole("alertdialog");
    expect(confirm.textContent).toContain("Your unsent note isn’t saved");
    fireEvent.click(within(confirm).getByRole("button", { name: "End meeting" }));
    await waitFor(() => expect(window.location.hash).toBe("#/meetings/r1"));
    await screen.findByTestId("meeting-title");
    expect(screen.queryByTestId("unsent-note")).toBeNull();
    expect(unsentNote("r1")).toBe("");
  });

  it("a meeting ended in the page stays in its live view while the end drains, then shows as the end left it", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const state = { settings: { setup: "custom" }, meetings: [running, ended] as Meeting[], recording: ["r1"] };
    const service = fakeService(state);
    // The end answers once the engine has drained; meanwhile the meeting already
    // reads as ended (and no longer as recording), without what the drain writes.
    const drained = deferred<void>();
    vi.stubGlobal(
      "fetch",
      vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
        const path = new URL(input instanceof Request ? input.url : input, "http://parlox.test").pathname;
        if (path === "/api/meetings/r1/end" && init?.method === "POST") {
          state.meetings = [{ ...running, ended_at: "2026-03-02T11:00:00Z" }, ended];
          state.recording = [];
          await drained.promise;
          state.meetings = [
            {
              ...running,
              ended_at: "2026-03-02T11:00:00Z",
              live_gaps: [{ from: "2026-03-02T10:59:50Z", to: "2026-03-02T11:00:00Z", cause: "ended" }],
            },
            ended,
          ];
        }
        return service(input, init);
      }),
    );
    at("#/live/r1");
    render(<App />);
    fireEvent.click(await screen.findByRole("button", { name: "End meeting" }));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "End meeting" }));
    await screen.findByText("Finishing the transcript: the last words are being transcribed…");
    // The frame's reads of the meeting see it ended: this page's own end is not taken for one made elsewhere.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3 * 3100);
    });
    expect(window.location.hash).toBe("#/live/r1");
    screen.getByText("Finishing the transcript: the last words are being transcribed…");
    drained.resolve();
    await waitFor(() => expect(window.location.hash).toBe("#/meetings/r1"));
    await screen.findByText("Parts of this meeting have no live transcript:");
  });

  it("the start form takes the choices of first-run set-up once set-up is done, without a reload", async () => {
    vi.stubGlobal("fetch", fakeService({ settings: { setup: "" }, meetings: [] }));
    at("#/meetings");
    render(<App />);
    await screen.findByRole("heading", { name: "Welcome to Parlox" });
    // What set-up stores as it finishes, then the saved settings it announces.
    localStorage.setItem("parlox.prefs.startflow", JSON.stringify({ lang: "vi", translateTo: "en", twoWay: true }));
    act(() => {
      window.dispatchEvent(new CustomEvent("parlox:config", { detail: { setup: "custom" } }));
    });
    await screen.findByRole("heading", { name: "Meetings" });
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "n", ctrlKey: true }));
    });
    const form = await screen.findByRole("dialog", { name: "Start meeting" });
    expect(form.textContent).toContain("Vietnamese ↔ English");
  });

  it("in compact mode Ctrl+N opens no start form", async () => {
    installFakeBridge();
    vi.stubGlobal("fetch", fakeService({ settings: { setup: "custom" }, meetings: [running] }));
    at("#/live/r1");
    render(<App />);
    await screen.findByRole("button", { name: "Mini window" });
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "L", ctrlKey: true, shiftKey: true }));
    });
    await waitFor(() => expect(document.querySelector("[data-compact-root]")).not.toBeNull());
    expect(document.querySelector("aside.app-sidebar")).toBeNull();
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "n", ctrlKey: true }));
    });
    await new Promise((r) => setTimeout(r, 100));
    expect(document.getElementById("start-title")).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("the compact view's shortcut on another page opens the meeting being recorded compact, or says none is", async () => {
    const bridge = installFakeBridge();
    // Left open by a program that was killed: no end time, and nothing records it.
    const leftOpen: Meeting = { id: "o1", title: "Left open", started_at: "2026-03-01T12:00:00Z" };
    const state = {
      settings: { setup: "custom" },
      meetings: [leftOpen, ended] as Meeting[],
      recording: [] as string[],
    };
    vi.stubGlobal("fetch", fakeService(state));
    const none = "No meeting is being recorded, so there’s no live meeting to show in the mini window.";
    at("#/meetings");
    render(<App />);
    await screen.findByRole("heading", { name: "Meetings" });
    act(() => bridge.emit("tray:toggle-compact"));
    await screen.findByText(none);
    expect(window.location.hash).toBe("#/meetings");
    expect(document.querySelector("[data-compact-root]")).toBeNull();

    // On the live view of the meeting left open, too: it is not the one being recorded.
    act(() => {
      window.location.hash = "#/live/o1";
    });
    await screen.findByRole("button", { name: "Mini window" });
    act(() => bridge.emit("tray:toggle-compact"));
    await screen.findByText(none);
    await new Promise((r) => setTimeout(r, 100));
    expect(document.querySelector("[data-compact-root]")).toBeNull();
    expect(window.location.hash).toBe("#/live/o1");

    // From the settings, with a meeting recording: its live view, compact at once.
    state.meetings = [running, leftOpen, ended];
    state.recording = ["r1"];
    act(() => {
      window.location.hash = "#/settings/setup";
    });
    await screen.findByRole("heading", { name: "Settings" });
    act(() => bridge.emit("tray:toggle-compact"));
    await waitFor(() => expect(document.querySelector("[data-compact-root]")).not.toBeNull());
    expect(window.location.hash).toBe("#/live/r1");
    expect(document.querySelector("aside.app-sidebar")).toBeNull();

    // Pressed again, it leaves compact mode in the live view.
    act(() => bridge.emit("tray:toggle-compact"));
    await waitFor(() => expect(document.querySelector("aside.app-sidebar")).not.toBeNull());
    expect(document.querySelector("[data-compact-root]")).toBeNull();
    await screen.findByRole("button", { name: "Mini window" });
  });

  it.each([
    { name: "an unknown section", go: "#/settings/bogus" },
    { name: "a desktop-only section in a plain browser", go: "#/settings/shortcuts" },
    { name: "no section", go: "#/settings" },
  ])("navigating in the page to $name names the first section in place", async ({ go }) => {
    vi.stubGlobal("fetch", fakeService({ settings: { setup: "custom" }, meetings: [] }));
    at("#/meetings");
    render(<App />);
    await screen.findByRole("heading", { name: "Meetings" });
    act(() => {
      window.location.hash = go;
    });
    await screen.findByRole("heading", { name: "Settings" });
    await waitFor(() => expect(window.location.hash).toBe("#/settings/setup"));
    const length = window.history.length;
    await new Promise((r) => setTimeout(r, 50));
    expect(window.location.hash).toBe("#/settings/setup");
    expect(window.history.length).toBe(length);
  });

  it("a window narrower than 640 px collapses the sidebar, until it is expanded there", async () => {
    // A media query the test narrows and widens.
    const listeners = new Set<() => void>();
    const screenWidth = { px: 600 };
    vi.stubGlobal("matchMedia", (q: string) => ({
      media: q,
      get matches() {
        const max = /max-width: (\d+)px/.exec(q);
        return max ? screenWidth.px <= Number(max[1]) : false;
      },
      addEventListener: (_: string, f: () => void) => listeners.add(f),
      removeEventListener: (_: string, f: () => void) => listeners.delete(f),
    }));
    const resize = (px: number) =>
      act(() => {
        screenWidth.px = px;
        for (const f of listeners) f();
      });
    localStorage.setItem("parlox.sidebar.collapsed", "0");
    vi.stubGlobal("fetch", fakeService({ settings: { setup: "custom" }, meetings: [] }));
    at("#/meetings");
    render(<App />);
    await screen.findByRole("heading", { name: "Meetings" });
    const toggle = () => screen.getByRole("button", { name: /^(Expand|Collapse) sidebar$/ });
    const width = () => document.querySelector("aside.app-sidebar")?.className.match(/\bw-(16|56)\b/)?.[0];
    expect(toggle().getAttribute("aria-expanded")).toBe("false");
    expect(width()).toBe("w-16");
    // Expanded in the narrow window, it stays so.
    fireEvent.click(toggle());
    expect(width()).toBe("w-56");
    resize(1200);
    expect(width()).toBe("w-56");
    // Narrowed again, it collapses again; widened, the stored choice holds.
    resize(500);
    expect(width()).toBe("w-16");
    resize(1200);
    expect(width()).toBe("w-56");
  });

  it.each([
    {
      name: "a project's list",
      list: "#/meetings?project=Apollo",
      other: false,
      back: "#/meetings?project=Apollo",
      heading: "Apollo",
    },
    { name: "the list of all meetings", list: "#/meetings", other: false, back: "#/meetings", heading: "Meetings" },
    {
      name: "a project's list, then another meeting by its address",
      list: "#/meetings?project=Apollo",
      other: true,
      back: "#/meetings",
      heading: "Meetings",
    },
  ])("a meeting deleted after it was opened from $name returns to $back", async ({ list, other, back, heading }) => {
    const inApollo: Meeting = { ...ended, tags: ["project:Apollo"] };
    const second: Meeting = { ...ended, id: "e2", title: "Review" };
    vi.stubGlobal("fetch", fakeService({ settings: { setup: "custom" }, meetings: [inApollo, second] }));
    at(list);
    render(<App />);
    fireEvent.click(await screen.findByRole("button", { name: "Retro" }));
    await screen.findByTestId("meeting-title");
    if (other) {
      act(() => {
        window.location.hash = "#/meetings/e2";
      });
      await waitFor(() => expect(screen.getByTestId("meeting-title").textContent).toBe("Review"));
    }
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    fireEvent.click(await screen.findByRole("button", { name: "Delete meeting" }));
    await waitFor(() => expect(window.location.hash).toBe(back));
    await screen.findByRole("heading", { level: 1, name: heading });
  });

  it("opens settings with Ctrl+comma", async () => {
    vi.stubGlobal("fetch", fakeService({ settings: { setup: "custom" }, meetings: [] }));
    at("#/meetings");
    render(<App />);
    await screen.findByRole("heading", { name: "Meetings" });
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: ",", ctrlKey: true }));
    });
    // The settings view names its first section in the address.
    await waitFor(() => expect(window.location.hash).toBe("#/settings/setup"));
  });
});
