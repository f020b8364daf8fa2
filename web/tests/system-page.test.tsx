import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { catalogues, setUiLanguage, type UiLanguage } from "@/i18n";
import { formatDateTime } from "@/lib/format";
import { receiveUpdateStatus, updateActions } from "@/lib/update";
import { SystemPage } from "@/views/settings/SystemPage";
import { UpdateBanner } from "@/components/UpdateBanner";
import type { Meeting } from "@/lib/types";
import { deferred, installFakeApi } from "./fake-api";
import { installFakeBridge, removeFakeBridge, type BridgeInit } from "./fake-bridge";

// Whole pages in jsdom take a while on a busy machine.
vi.setConfig({ testTimeout: 60_000 });

afterEach(() => {
  updateActions.reset();
  updateActions.dismiss();
  removeFakeBridge();
});

async function open(init: BridgeInit = {}) {
  const bridge = installFakeBridge(init);
  const user = userEvent.setup();
  const view = render(<SystemPage />);
  await waitFor(() => expect(screen.getByTestId("app-version").textContent).not.toBe("…"));
  return { bridge, user, view };
}

const updates = () => screen.getByRole("heading", { name: "Updates" }).closest("section") as HTMLElement;
const checkButton = () => within(updates()).getByRole("button", { name: /Check for updates|Checking…/ });

describe("System page", () => {
  it.each<{ name: string; init: BridgeInit; autostart: string; notifications: string; version: string; line: string }>([
    {
      name: "everything read",
      init: { autostart: true, notifications: false, lastChecked: "2026-03-01T08:30:00Z" },
      autostart: "on",
      notifications: "off",
      version: "1.4.0",
      line: `Last checked ${formatDateTime("2026-03-01T08:30:00Z")}.`,
    },
    {
      name: "start at log-in unreadable",
      init: { failing: { GetAutostart: "no" } },
      autostart: "unreadable",
      notifications: "on",
      version: "1.4.0",
      line: "Not checked yet.",
    },
    {
      name: "notifications unreadable",
      init: { failing: { GetNotificationsEnabled: "no" } },
      autostart: "off",
      notifications: "unreadable",
      version: "1.4.0",
      line: "Not checked yet.",
    },
    {
      name: "version and last check unreadable",
      init: { lastChecked: "2026-03-01T08:30:00Z", failing: { GetAppVersion: "no", GetLastChecked: "no" } },
      autostart: "off",
      notifications: "on",
      version: "Unknown",
      line: "Not checked yet.",
    },
  ])("shows each read on its own: $name", async (c) => {
    await open(c.init);
    const state = (label: string) => {
      const box = screen.queryByRole("checkbox", { name: label });
      return box ? ((box as HTMLInputElement).checked ? "on" : "off") : "unreadable";
    };
    await waitFor(() => expect(screen.queryByText("Loading…")).toBeNull());
    expect(state("Start Parlox when I sign in")).toBe(c.autostart);
    expect(state("Show notifications")).toBe(c.notifications);
    expect(screen.queryAllByText("Couldn’t read this setting.")).toHaveLength(
      [c.autostart, c.notifications].filter((s) => s === "unreadable").length,
    );
    expect(screen.getByTestId("app-version").textContent).toBe(c.version);
    await within(updates()).findByText(c.line);
  });

  it.each([
    { label: "Start Parlox when I sign in", method: "SetAutostart", error: /Couldn’t change this setting/ },
    { label: "Show notifications", method: "SetNotificationsEnabled", error: /Couldn’t change notifications/ },
  ])("changes $label at once and puts it back when the shell refuses", async (c) => {
    const { bridge, user } = await open({ autostart: false, notifications: false });
    const box = await screen.findByRole("checkbox", { name: c.label });
    await user.click(box);
    expect(box).toHaveProperty("checked", true);
    await screen.findByText("Saved");
    expect(bridge.callsTo(c.method)).toEqual([[true]]);

    bridge.state.failing[c.method] = "refused";
    await user.click(box);
    await screen.findByText(c.error);
    expect(box).toHaveProperty("checked", true);
    expect(bridge.callsTo(c.method)).toEqual([[true], [false]]);
  });

  it("checks by hand once at a time; a failure shows its message and leaves the button usable", async () => {
    const { bridge, user } = await open();
    const gate = deferred<unknown>();
    const real = bridge.methods.CheckForUpdate;
    bridge.methods.CheckForUpdate = () => gate.promise.then(() => real());
    await user.click(checkButton());
    expect(checkButton().textContent).toBe("Checking…");
    // Busy, not disabled: it keeps the focus, and a second click does nothing.
    expect(checkButton().getAttribute("aria-busy")).toBe("true");
    expect(document.activeElement).toBe(checkButton());
    await user.dblClick(checkButton());
    gate.resolve(undefined);
    await within(updates()).findByText("You have the latest version.");
    expect(checkButton()).toHaveProperty("disabled", false);

    bridge.methods.CheckForUpdate = real;
    bridge.state.failing.CheckForUpdate = "The release feed could not be reached.";
    await user.click(checkButton());
    await within(updates()).findByText("The release feed could not be reached.");
    expect(checkButton()).toHaveProperty("disabled", false);
    expect(bridge.callsTo("CheckForUpdate")).toHaveLength(2);
  });

  it.each<{ lang: UiLanguage; why: "not_configured" | "turned_off"; line: string }>([
    {
      lang: "en",
      why: "not_configured",
      line: "This build of Parlox doesn’t check for updates. Get new versions where you got this one.",
    },
    {
      lang: "vi",
      why: "not_configured",
      line: "Bản Parlox này không kiểm tra cập nhật. Hãy lấy phiên bản mới ở nơi bạn đã tải bản này.",
    },
    {
      lang: "en",
      why: "turned_off",
      line: "Update checks are turned off on this computer (PARLOX_UPDATE_BASE_URL is “none”).",
    },
    {
      lang: "vi",
      why: "turned_off",
      line: "Việc kiểm tra cập nhật đã bị tắt trên máy tính này (PARLOX_UPDATE_BASE_URL là “none”).",
    },
  ])("says in its own words ($lang, $why) why nothing is checked, as a fact and before a check", async (c) => {
    setUiLanguage(c.lang);
    const words = catalogues[c.lang].settings.system;
    const { user } = await open({
      updateFeed: c.why,
      check: {
        currentVersion: "1.4.0",
        updateAvailable: false,
        selfInstall: false,
        error: "updates are not configured for this build",
        errorCode: c.why,
      },
    });
    const section = screen.getByRole("heading", { name: words.updatesTitle }).closest("section") as HTMLElement;
    const said = async () => {
      const line = await within(section).findByText(c.line);
      expect(line.className).not.toMatch(/destructive/);
      // No daily check is promised.
      expect(within(section).queryByText(words.updatesDesc)).toBeNull();
      expect(within(section).queryByText(/not configured/)).toBeNull();
    };
    await said();
    await user.click(within(section).getByRole("button", { name: words.checkForUpdates }));
    await waitFor(() => expect(within(section).getByRole("button", { name: words.checkForUpdates })).toBeTruthy());
    await said();
  });

  it("downloads a found update with the option to cancel, then asks before installing", async () => {
    const { bridge, user } = await open({
      check: { currentVersion: "1.4.0", updateAvailable: true, latestVersion: "1.5.0", selfInstall: true },
    });
    await user.click(checkButton());
    await within(updates()).findByText("Version 1.5.0 is available");
    const download = deferred<unknown>();
    bridge.methods.DownloadUpdate = () => download.promise;
    await user.click(screen.getByRole("button", { name: "Update now" }));
    await within(updates()).findByText("Downloading version 1.5.0…");
    expect(screen.getByRole("button", { name: "Cancel download" })).toBeTruthy();
    expect(checkButton()).toHaveProperty("disabled", true);

    await act(async () => download.resolve({ sha256: "00" }));
    await user.click(await screen.findByRole("button", { name: "Not now" }));
    await user.click(await screen.findByRole("button", { name: "Update now" }));
    await user.click(await screen.findByRole("button", { name: "Install update" }));
    await within(updates()).findByText("Installing the update and restarting Parlox…");
    expect(bridge.callsTo("ApplyUpdate")).toHaveLength(1);
  });

  // `recording` names the meetings a live pipeline records; an open meeting
  // that it does not name records nothing.
  it.each<{ name: string; meetings: Meeting[]; recording: string[]; lang: UiLanguage; says: string }>([
    { name: "no meeting open", meetings: [], recording: [], lang: "en", says: "" },
    {
      name: "a meeting recording",
      meetings: [{ id: "r1", title: "Planning <b>now</b>", started_at: "2026-03-02T10:00:00Z" }],
      recording: ["r1"],
      lang: "en",
      says: " Recording of “Planning <b>now</b>” stops when Parlox quits; the meeting stays open until you end it.",
    },
    {
      name: "a meeting recording, in Vietnamese",
      meetings: [{ id: "r1", title: "Họp sáng", started_at: "2026-03-02T10:00:00Z" }],
      recording: ["r1"],
      lang: "vi",
      says: " Việc ghi âm “Họp sáng” sẽ dừng khi Parlox thoát; cuộc họp vẫn mở cho đến khi bạn kết thúc nó.",
    },
    {
      name: "only a meeting left open by a program that was killed",
      meetings: [{ id: "o1", title: "Left open", started_at: "2026-03-02T10:00:00Z" }],
      recording: [],
      lang: "en",
      says: "",
    },
    {
      name: "a meeting recording, newer than one left open",
      meetings: [
        { id: "o1", title: "Left open", started_at: "2026-03-02T09:00:00Z" },
        { id: "r1", title: "Planning", started_at: "2026-03-02T10:00:00Z" },
      ],
      recording: ["r1"],
      lang: "en",
      says: " Recording of “Planning” stops when Parlox quits; the meeting stays open until you end it.",
    },
    {
      name: "a meeting recording, older than one left open",
      meetings: [
        { id: "o1", title: "Left open", started_at: "2026-03-02T11:00:00Z" },
        { id: "r1", title: "Planning", started_at: "2026-03-02T10:00:00Z" },
      ],
      recording: ["r1"],
      lang: "en",
      says: " Recording of “Planning” stops when Parlox quits; the meeting stays open until you end it.",
    },
  ])("the confirmation to install says what happens to the meeting being recorded: $name", async (c) => {
    const api = installFakeApi({}, (s) => {
      s.meetings = [
        ...c.meetings,
        { id: "e1", title: "Done", started_at: "2026-03-01T10:00:00Z", ended_at: "2026-03-01T11:00:00Z" },
      ];
      s.recording = c.recording;
    });
    act(() => setUiLanguage(c.lang));
    try {
      const words = catalogues[c.lang].updateBanner;
      const { user } = await open({
        check: { currentVersion: "1.4.0", updateAvailable: true, latestVersion: "1.5.0", selfInstall: true },
      });
      // The banner shows what the shell announced.
      act(() => receiveUpdateStatus({ latestVersion: "1.5.0", updateAvailable: true, selfInstall: true }));
      render(<UpdateBanner />);
      const system = catalogues[c.lang].settings.system;
      const section = () =>
        screen.getByRole("heading", { name: system.updatesTitle }).closest("section") as HTMLElement;
      await user.click(within(section()).getByRole("button", { name: system.checkForUpdates }));
      await user.click(await within(section()).findByRole("button", { name: system.updateNow }));
      const expected = words.confirmBody + c.says;
      // In the banner of every page, and on this page beside its install button.
      const banner = screen.getByRole("region", { name: words.region });
      await waitFor(() =>
        expect(banner.querySelector("p")?.textContent).toBe(
          `${words.confirmTitle.replace("{{version}}", "1.5.0")} ${expected}`,
        ),
      );
      await waitFor(() => expect(within(section()).getByRole("status").textContent).toBe(expected));
      // It asks the service what records, not the whole meeting list.
      expect(api.requests("GET", "/api/live").length).toBeGreaterThan(0);
      expect(api.requests("GET", "/api/meetings")).toHaveLength(0);
    } finally {
      act(() => setUiLanguage("en"));
      vi.unstubAllGlobals();
    }
  });

  it("opens the download page when the program cannot replace itself", async () => {
    const { bridge, user } = await open({
      check: { currentVersion: "1.4.0", updateAvailable: true, latestVersion: "1.5.0", selfInstall: false },
    });
    await user.click(checkButton());
    await user.click(await screen.findByRole("button", { name: "Download update" }));
    await within(updates()).findByText(/The download opens in your browser\. .* Version 1\.5\.0 is available/);
    expect(bridge.callsTo("OpenUpdateDownload")).toHaveLength(1);
    expect(bridge.callsTo("DownloadUpdate")).toHaveLength(0);
  });
});
