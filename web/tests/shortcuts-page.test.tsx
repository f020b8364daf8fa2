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
