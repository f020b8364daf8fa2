import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ShortcutsPage } from "@/views/settings/ShortcutsPage";
import { installFakeBridge, removeFakeBridge, type BridgeInit } from "./fake-bridge";

// Whole pages in jsdom take a while on a busy machine.
vi.setConfig({ testTimeout: 60_000 });

afterEach(removeFakeBridge);

async function open(init: BridgeInit = {}) {
  const bridge = installFakeBridge(init);
  const user = userEvent.setup();
  render(<ShortcutsPage />);
  const field = (name: string) => screen.getByRole("textbox", { name });
  await screen.findByRole("textbox", { name: "Show or hide Parlox" });
  return { bridge, user, field };
}

const description = (el: HTMLElement) =>
  document.getElementById(el.getAttribute("aria-describedby") ?? "")?.textContent;

describe("Shortcuts page", () => {
  it("records keys pressed in a field, explains keys it cannot use, and sends the whole set on Enter", async () => {
    const { bridge, user, field } = await open();
    const showHide = field("Show or hide Parlox");
    expect(showHide).toHaveProperty("value", "Ctrl+Alt+C");
    // Keyboard only: Tab reaches the field.
    await user.tab();
    expect(document.activeElement).toBe(showHide);

    const cases: { keys: string; entry: string; says: RegExp }[] = [
      {
        keys: "{Control>}{Alt>}k{/Alt}{/Control}",
        entry: "Ctrl+Alt+K",
        says: /Click the field, then press the new keys/,
      },
      { keys: "k", entry: "Ctrl+Alt+K", says: /Hold Ctrl, Alt, Shift or the Super key with it/ },
      { keys: "{Control>};{/Control}", entry: "Ctrl+Alt+K", says: /That key can’t be used/ },
      { keys: "{Shift>}[F5]{/Shift}", entry: "Shift+F5", says: /Click the field/ },
      { keys: "{Control>}{Enter}{/Control}", entry: "Ctrl+Return", says: /Click the field/ },
    ];
    for (const c of cases) {
      await user.keyboard(c.keys);
      expect(showHide, c.keys).toHaveProperty("value", c.entry);
      expect(description(showHide), c.keys).toMatch(c.says);
    }
    // Nothing is sent while keys are being recorded.
    expect(bridge.callsTo("SetShortcuts")).toHaveLength(0);

    await user.keyboard("{Enter}");
    await screen.findByText("Saved");
    expect(bridge.callsTo("SetShortcuts")).toEqual([
      [{ show_hide: "Ctrl+Return", start_stop_meeting: "Ctrl+Alt+M", toggle_compact: "Ctrl+Alt+L" }],
    ]);
    // Leaving the field with the stored binding in it sends nothing more.
    await user.tab();
    expect(bridge.callsTo("SetShortcuts")).toHaveLength(1);
  });

  it("puts the stored binding back on Escape and sends nothing for an unchanged field", async () => {
    const { bridge, user, field } = await open();
    const startStop = field("Start or stop a meeting");
    await user.click(startStop);
    await user.keyboard("{Alt>}{Shift>}s{/Shift}{/Alt}");
    expect(startStop).toHaveProperty("value", "Alt+Shift+S");
    await user.keyboard("x");
    expect(description(startStop)).toMatch(/Hold Ctrl/);
    await user.keyboard("{Escape}");
    expect(startStop).toHaveProperty("value", "Ctrl+Alt+M");
    expect(description(startStop)).toMatch(/Starts a new meeting/);
    await user.tab();
    await user.tab();
    expect(bridge.callsTo("SetShortcuts")).toHaveLength(0);
  });

  it("shows the shell's refusal under its row and keeps a row whose save failed as typed", async () => {
    const { bridge, user, field } = await open({
      taken: { "Ctrl+Alt+Delete": "That shortcut is used by the system." },
    });
    const compact = field("Mini window");
    const showHide = field("Show or hide Parlox");

    // A save that fails leaves the typed entry and says so.
    bridge.state.failing.SetShortcuts = "bridge gone";
    await user.click(compact);
    await user.keyboard("{Control>}{Alt>}o{/Alt}{/Control}");
    await user.click(showHide);
    await screen.findByText(/Couldn’t save that shortcut/);
    expect(compact).toHaveProperty("value", "Ctrl+Alt+O");
    expect(bridge.state.bindings.toggle_compact).toBe("Ctrl+Alt+L");

    // The next commit carries the stored set with only its own change; the
    // answer's bindings replace the rows still showing their old binding, and
    // the edited row keeps its entry.
    delete bridge.state.failing.SetShortcuts;
    await user.keyboard("{Control>}{Alt>}{Delete}{/Alt}{/Control}");
    await user.keyboard("{Enter}");
    await screen.findByText("That shortcut is used by the system. Try a different combination.");
    expect(bridge.callsTo("SetShortcuts").at(-1)).toEqual([
      { show_hide: "Ctrl+Alt+Delete", start_stop_meeting: "Ctrl+Alt+M", toggle_compact: "Ctrl+Alt+L" },
    ]);
    expect(showHide).toHaveProperty("value", "Ctrl+Alt+Delete");
    expect(compact).toHaveProperty("value", "Ctrl+Alt+O");
    expect(description(showHide)).toBe("That shortcut is used by the system. Try a different combination.");
  });

  it("has the shell's shortcuts stand aside while a field records, and brings them back after", async () => {
    const bridge = installFakeBridge();
    const user = userEvent.setup();
    const { unmount } = render(<ShortcutsPage />);
    const showHide = await screen.findByRole("textbox", { name: "Show or hide Parlox" });
    const startStop = screen.getByRole("textbox", { name: "Start or stop a meeting" });
    const recordingCalls = () => bridge.callsTo("SetShortcutRecording").map((args) => args[0]);

    // This program's own start/stop keys are recorded in the field.
    await user.click(showHide);
    await waitFor(() => expect(bridge.state.recording).toBe(true));
    await user.keyboard("{Control>}{Alt>}m{/Alt}{/Control}");
    expect(showHide).toHaveProperty("value", "Ctrl+Alt+M");
    // A keypad digit is recorded as the keypad's.
    await user.keyboard("{Control>}{Alt>}[Numpad5]{/Alt}{/Control}");
    expect(showHide).toHaveProperty("value", "Ctrl+Alt+Numpad5");

    // The window loses the focus and gets it back with the field focused
    // (its own focus and blur events alone, as the desktop window sends them).
    window.dispatchEvent(new FocusEvent("blur"));
    await waitFor(() => expect(bridge.state.recording).toBe(false));
    window.dispatchEvent(new FocusEvent("focus"));
    await waitFor(() => expect(bridge.state.recording).toBe(true));

    // From one field to the next, and out of the page: the shortcuts come back each time.
    await user.click(startStop);
    await waitFor(() => expect(recordingCalls()).toEqual([true, false, true, false, true]));
    await waitFor(() => expect(bridge.callsTo("SetShortcuts")).toHaveLength(1));
    expect(bridge.state.bindings.show_hide).toBe("Ctrl+Alt+Numpad5");
    // The window's focus coming back elsewhere in the page records nothing.
    await user.click(document.body);
    window.dispatchEvent(new FocusEvent("focus"));
    await waitFor(() => expect(bridge.state.recording).toBe(false));
    await user.click(startStop);
    unmount();
    await waitFor(() => expect(recordingCalls()).toEqual([true, false, true, false, true, false, true, false]));
    await waitFor(() => expect(bridge.state.recording).toBe(false));
  });

  it("tells the shell that a field records, or no longer does, one call at a time and in order", async () => {
    const { bridge, user, field } = await open();
    // The shell answers each call when the test lets it (its workers may run
    // calls that come together in any order).
    const sent: boolean[] = [];
    const answers: (() => void)[] = [];
    bridge.methods.SetShortcutRecording = (...args: unknown[]) => {
      sent.push(args[0] === true);
      return new Promise<unknown>((resolve) => answers.push(() => resolve(undefined)));
    };
    await user.click(field("Show or hide Parlox"));
    await waitFor(() => expect(sent).toEqual([true]));
    // From one field to the next: off, then on again at once.
    await user.click(field("Start or stop a meeting"));
    expect(sent).toEqual([true]);
    answers.shift()?.();
    await waitFor(() => expect(sent).toEqual([true, false]));
    answers.shift()?.();
    await waitFor(() => expect(sent).toEqual([true, false, true]));
  });

  it("has the shortcuts back before it sends the combination a field is left with, and sends it once", async () => {
    const { bridge, user, field } = await open();
    // Every call waits for the test to answer it, as a busy shell's workers do.
    const sent: string[] = [];
    const answers: (() => void)[] = [];
    for (const name of ["SetShortcutRecording", "SetShortcuts"]) {
      const answer = bridge.methods[name];
      bridge.methods[name] = (...args: unknown[]) => {
        sent.push(
          name === "SetShortcuts"
            ? `set ${Object.values(args[0] as Record<string, string>).join(" ")}`
            : `recording ${String(args[0])}`,
        );
        return new Promise<unknown>((resolve) => answers.push(() => resolve(answer(...args))));
      };
    }
    // The calls so far are the ones expected, the next one among them last; it is answered.
    const expected: string[] = [];
    const answerNext = async (next: string) => {
      expected.push(next);
      await waitFor(() => expect(sent).toEqual(expected));
      answers.shift()?.();
    };
    const showHide = field("Show or hide Parlox");
    await user.click(showHide);
    await answerNext("recording true");
    await user.keyboard("{Control>}{Alt>}[NumpadEnter]{/Alt}{/Control}");
    // Enter, then leaving the field before the shell has answered.
    await user.keyboard("{Enter}");
    await answerNext("set Ctrl+Alt+Return Ctrl+Alt+M Ctrl+Alt+L");
    await user.click(field("Mini window"));
    await answerNext("recording false");
    await answerNext("recording true");
    // Left for the page with a new combination: off first, then the new set.
    await user.keyboard("{Control>}{Alt>}o{/Alt}{/Control}");
    await user.click(document.body);
    await answerNext("recording false");
    await answerNext("set Ctrl+Alt+Return Ctrl+Alt+M Ctrl+Alt+O");
    await screen.findByText("Saved");
    expect(bridge.state.bindings).toEqual({
      show_hide: "Ctrl+Alt+Return",
      start_stop_meeting: "Ctrl+Alt+M",
      toggle_compact: "Ctrl+Alt+O",
    });
    expect(sent).toHaveLength(6);
  });

  it("offers Try again when the shortcuts cannot be read", async () => {
    const bridge = installFakeBridge({ failing: { GetShortcuts: "no shell" } });
    const user = userEvent.setup();
    render(<ShortcutsPage />);
    await screen.findByText(/Couldn’t load your shortcuts/);
    expect(screen.queryByRole("textbox")).toBeNull();
    delete bridge.state.failing.GetShortcuts;
    await user.click(screen.getByRole("button", { name: "Try again" }));
    await waitFor(() =>
      expect(screen.getByRole("textbox", { name: "Mini window" })).toHaveProperty("value", "Ctrl+Alt+L"),
    );
  });
});
