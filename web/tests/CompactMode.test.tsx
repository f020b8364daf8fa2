import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LevelsAnswer, Meeting, Utterance } from "@/lib/types";
import { LiveMeeting } from "@/views/LiveMeeting";
import { installFakeApi } from "./fake-api";

const meeting: Meeting = { id: "live1", title: "Stand-up", started_at: new Date().toISOString(), engine: "soniox" };
const quiet: LevelsAnswer = { dropped_ticks: 0, mic: { rms: 0, peak: 0.4, dropped_chunks: 0, dropped_samples: 0 } };
const line = (seq: number): Utterance => ({ seq, at: "2026-03-01T09:00:00Z", text: `line ${seq}`, source: "system" });

// A desktop window whose position calls add the frame's offset, as some systems do.
function stubWindow(opts: { transparency?: boolean } = {}) {
  const offset = { x: 8, y: 30 };
  const win = { w: 1200, h: 800, x: 100, y: 50, minW: -1, minH: -1, onTop: false };
  const calls: string[] = [];
  const listeners = new Map<string, (...a: unknown[]) => void>();
  const record =
    (name: string, fn: (...a: number[]) => void = () => {}) =>
    (...a: unknown[]) => {
      calls.push(`${name}(${a.join(",")})`);
      fn(...(a as number[]));
    };
  vi.stubGlobal("runtime", {
    WindowGetSize: () => ({ w: win.w, h: win.h }),
    WindowGetPosition: () => ({ x: win.x, y: win.y }),
    WindowSetSize: record("SetSize", (w, h) => Object.assign(win, { w, h })),
    WindowSetMinSize: record("SetMinSize", (w, h) => Object.assign(win, { minW: w, minH: h })),
    WindowSetPosition: record("SetPosition", (x, y) => Object.assign(win, { x: x + offset.x, y: y + offset.y })),
    WindowSetAlwaysOnTop: record("OnTop", (on) => Object.assign(win, { onTop: Boolean(on) })),
    WindowSetSystemDefaultTheme: record("Theme"),
    WindowSetLightTheme: record("Theme"),
    WindowSetDarkTheme: record("Theme"),
    WindowSetBackgroundColour: record("Background"),
    EventsOn: (name: string, cb: (...a: unknown[]) => void) => {
      listeners.set(name, cb);
      return () => listeners.delete(name);
    },
  });
  const bridgeCall = (name: string, result?: unknown) => (arg?: unknown) => {
    calls.push(`${name}(${arg === undefined ? "" : JSON.stringify(arg)})`);
    return Promise.resolve(result);
  };
  vi.stubGlobal("go", {
    main: {
      DesktopBridge: {
        SetCompactMode: bridgeCall("SetCompactMode"),
        SetCompactTransparent: bridgeCall("SetCompactTransparent"),
        CompactTransparentSupported: bridgeCall("CompactTransparentSupported", opts.transparency ?? false),
      },
    },
  });
  return { win, calls, emit: (name: string) => listeners.get(name)?.() };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  document.documentElement.classList.remove("compact-transparent");
});

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

function setup(lines: Utterance[] = [], levels: LevelsAnswer = quiet) {
  installFakeApi({
    "GET /api/audio/sources": { mic_devices: null, system: { supported: true, reason: "" } },
    "GET /api/meetings/:id/levels": levels,
    "GET /api/meetings/:id/transcript": (req) =>
      req.query.get("cursor") === "-1" ? { utterances: lines, cursor: lines.at(-1)?.seq ?? -1 } : { utterances: [] },
  });
  const reports: boolean[] = [];
  const view = render(
    <LiveMeeting
      meeting={meeting}
      onOpenSettings={() => {}}
      onCompactChange={(c) => reports.push(c)}
      onEnded={() => {}}
    />,
  );
  return { reports, unmount: view.unmount };
}

const overlay = () => document.querySelector("[data-compact-root]");

describe("compact mode", () => {
  it("enters at 480 by 260 on top and leaves back to the former size and position, by every way in", async () => {
    const w = stubWindow();
    const { reports } = setup();
    await tick(0);
    const ways: { name: string; toggle: () => unknown }[] = [
      { name: "button", toggle: () => fireEvent.click(screen.getByRole("button", { name: "Mini window" })) },
      { name: "shortcut", toggle: () => fireEvent.keyDown(window, { key: "L", ctrlKey: true, shiftKey: true }) },
      { name: "tray", toggle: () => act(() => w.emit("tray:toggle-compact")) },
    ];
    for (const way of ways) {
      w.calls.length = 0;
      await way.toggle();
      await tick(100);
      expect(overlay(), way.name).not.toBeNull();
      expect(w.win, way.name).toMatchObject({ w: 480, h: 260, onTop: true, minW: 0, minH: 0 });
      expect(w.calls, way.name).toContain("SetCompactMode(true)");
      // Focus puts the window back on top.
      w.win.onTop = false;
      window.dispatchEvent(new Event("focus"));
      expect(w.win.onTop, way.name).toBe(true);

      w.calls.length = 0;
      if (way.name === "button") fireEvent.click(screen.getByRole("button", { name: "Back to the full window" }));
      else await way.toggle();
      await tick(100);
      expect(overlay(), way.name).toBeNull();
      expect(w.win, way.name).toMatchObject({ w: 1200, h: 800, x: 100, y: 50, onTop: false });
      expect(w.calls, way.name).toEqual(
        expect.arrayContaining(["SetCompactTransparent(false)", "SetCompactMode(false)"]),
      );
      expect(w.calls.indexOf("SetCompactMode(false)"), way.name).toBeGreaterThan(w.calls.indexOf("SetSize(1200,800)"));
    }
    expect(reports.filter((r, i) => i === 0 || r !== reports[i - 1])).toEqual([
      false,
      true,
      false,
      true,
      false,
      true,
      false,
    ]);
  });

  it("restores the window when the view closes while compact", async () => {
    const w = stubWindow();
    const { reports, unmount } = setup();
    await tick(0);
    act(() => w.emit("tray:toggle-compact"));
    await tick(100);
    expect(w.win.w).toBe(480);
    unmount();
    await tick(100);
    expect(w.win).toMatchObject({ w: 1200, h: 800, x: 100, y: 50, onTop: false });
    expect(w.calls.at(-1)).toBe("SetCompactMode(false)");
    expect(reports.at(-1)).toBe(false);
  });

  it("is not offered in an ordinary browser", async () => {
    setup();
    await tick(0);
    expect(screen.queryByRole("button", { name: "Mini window" })).toBeNull();
  });
});

describe("compact overlay", () => {
  it("dims all subtitles but the last two, enlarges them and fades them after a quiet spell", async () => {
    const w = stubWindow();
    setup(Array.from({ length: 10 }, (_, i) => line(i + 1)));
    await tick(0);
    act(() => w.emit("tray:toggle-compact"));
    await tick(100);
    fireEvent.click(screen.getByRole("button", { name: "Subtitle layout" }));
    expect(screen.getByRole("button", { name: "Subtitle layout" }).getAttribute("aria-pressed")).toBe("true");
    expect(window.localStorage.getItem("parlox.compact.layout")).toBe("subtitle");
    const lineEls = [...document.querySelectorAll("[data-compact-root] [role=log] li > div")] as HTMLElement[];
    expect(lineEls.map((el) => el.classList.contains("opacity-50"))).toEqual([
      ...Array<boolean>(8).fill(true),
      false,
      false,
    ]);
    expect(lineEls[9].style.fontSize).toBe("20px");
    const box = screen.getByTestId("compact-lines");
    expect(box.className).not.toMatch(/opacity-0/);
    await tick(5000);
    expect(box.className).toMatch(/opacity-0/);
  });

  const lostCases: { name: string; levels: LevelsAnswer; says: string[]; not: string }[] = [
    {
      name: "one of its two inputs lost: what it still records",
      levels: {
        ...quiet,
        system: { rms: 0.2, peak: 0.4, dropped_chunks: 0, dropped_samples: 0 },
        capture_error: "the microphone was disconnected — waiting for it to come back…",
        capture_error_kind: "mic_lost",
        still_recording: "system",
      },
      says: [
        "Still recording computer audio: the microphone isn’t connected — waiting for it…",
        "Recording computer audio only",
      ],
      not: "Not recording",
    },
    {
      name: "both inputs lost: each of them, and that nothing records",
      levels: {
        ...quiet,
        system: { rms: 0, peak: 0, dropped_chunks: 0, dropped_samples: 0 },
        engine: { state: "streaming" },
        capture_error:
          "the chosen microphone isn't connected — waiting for it…; the computer's audio output was disconnected — waiting for it to come back…",
        capture_error_kind: "inputs_lost",
      },
      says: [
        "Not recording: the microphone isn’t connected and the computer’s audio output was disconnected — waiting for them…",
      ],
      not: "Still recording",
    },
  ];
  it.each(lostCases)("a meeting that lost $name", async (c) => {
    const w = stubWindow();
    setup([line(1)], c.levels);
    await tick(0);
    act(() => w.emit("tray:toggle-compact"));
    await tick(1000);
    const root = overlay() as HTMLElement;
    for (const text of c.says) expect(root.textContent).toContain(text);
    expect(root.textContent).not.toContain(c.not);
  });

  it("says when transcription is far behind the recording, and by how much", async () => {
    const w = stubWindow();
    setup([line(1)], { ...quiet, engine: { state: "streaming", behind_ms: 125000, unsent_ms: 0 } });
    await tick(0);
    act(() => w.emit("tray:toggle-compact"));
    await tick(1000);
    expect((overlay() as HTMLElement).textContent).toContain("Transcription 2 min 5 s behind");
  });

  it.each([
    { unsent_ms: 65000, says: "Audio not reaching the service for 1 min 5 s", not: "behind" },
    { unsent_ms: 3000, says: "Transcription 1 min 35 s behind", not: "not reaching" },
  ])("says when audio is not reaching the service, in place of the lag ($unsent_ms ms)", async (c) => {
    const w = stubWindow();
    setup([line(1)], { ...quiet, engine: { state: "streaming", behind_ms: 95000, unsent_ms: c.unsent_ms } });
    await tick(0);
    act(() => w.emit("tray:toggle-compact"));
    await tick(1000);
    const text = (overlay() as HTMLElement).textContent;
    expect(text).toContain(c.says);
    expect(text).not.toContain(c.not);
  });

  it("turns see-through where the window supports it, and solid again when it closes", async () => {
    const w = stubWindow({ transparency: true });
    setup();
    await tick(0);
    act(() => w.emit("tray:toggle-compact"));
    await tick(100);
    await tick(0);
    const button = screen.getByRole("button", { name: "See-through window" });
    fireEvent.click(button);
    expect(document.documentElement.classList.contains("compact-transparent")).toBe(true);
    expect(w.calls).toContain("SetCompactTransparent(true)");
    expect(window.localStorage.getItem("parlox.compact.transparent")).toBe("true");
    act(() => w.emit("tray:toggle-compact"));
    await tick(100);
    expect(document.documentElement.classList.contains("compact-transparent")).toBe(false);
    expect(w.calls.at(-1)).toBe("SetCompactMode(false)");
  });
});
