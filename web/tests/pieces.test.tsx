import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { RichText, splitRichText } from "@/components/ui/rich-text";
import { ExternalLink } from "@/components/ui/external-link";
import { StatusText } from "@/components/ui/status-text";
import { i18n, type MessageKey } from "@/i18n";
import {
  fnv1a,
  isProjectTag,
  projectColor,
  projectKey,
  projectOf,
  withProject,
  withoutProject,
  normalizeProject,
  findProject,
  validProjectName,
} from "@/lib/projects";
import { getUpdateState, hasAllowedScheme, receiveUpdateStatus, updateActions } from "@/lib/update";
import { UpdateBanner } from "@/components/UpdateBanner";

afterEach(() => {
  delete (globalThis as Record<string, unknown>).go;
  delete (globalThis as Record<string, unknown>).runtime;
  updateActions.reset();
  updateActions.dismiss();
});

describe("rich text", () => {
  it("splits only the three tags", () => {
    expect(splitRichText("a <code>b</code> <x>c</x> <ext>d</ext>")).toEqual([
      { tag: "text", text: "a " },
      { tag: "code", text: "b" },
      { tag: "text", text: " <x>c</x> " },
      { tag: "ext", text: "d" },
    ]);
  });

  it("puts values in as text, never as markup", () => {
    i18n.addResource("en", "translation", "test.rich", "Run <code>{{cmd}}</code> as {{who}}");
    // A text added for this test only, so not a key of the catalogue's type.
    const k = "test.rich" as MessageKey;
    const { container } = render(<RichText k={k} values={{ cmd: "<b>rm</b>", who: "<img src=x onerror=alert(1)>" }} />);
    expect(container.querySelectorAll("code")).toHaveLength(1);
    expect(container.querySelector("code")?.textContent).toBe("<b>rm</b>");
    expect(container.querySelector("b, img")).toBeNull();
    expect(container.textContent).toBe("Run <b>rm</b> as <img src=x onerror=alert(1)>");
  });

  it("links only to http(s) addresses", () => {
    const { container, rerender } = render(
      <RichText k="onboarding.cloud.googleKeyDesc" href="https://console.cloud.google.com/" />,
    );
    const a = container.querySelector("a");
    expect(a?.getAttribute("href")).toBe("https://console.cloud.google.com/");
    expect(a?.getAttribute("rel")).toBe("noreferrer");
    expect(a?.textContent).toContain("Get a key");
    rerender(<RichText k="onboarding.cloud.googleKeyDesc" href="javascript:alert(1)" />);
    expect(container.querySelector("a")).toBeNull();
    expect(container.textContent).toContain("Get a key");
  });

  it("opens outside links through the desktop window when there is one", () => {
    const open = vi.fn();
    (globalThis as Record<string, unknown>).runtime = { BrowserOpenURL: open, WindowSetAlwaysOnTop: () => {} };
    render(<ExternalLink href=" https://example.com/notes ">notes</ExternalLink>);
    const link = screen.getByRole("link");
    const ev = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(ev);
    expect(open).toHaveBeenCalledWith("https://example.com/notes");
    expect(ev.defaultPrevented).toBe(true);
  });

  it("keeps an empty status region for screen readers", () => {
    const { container, rerender } = render(<StatusText>{""}</StatusText>);
    const p = container.querySelector("p")!;
    expect(p.getAttribute("role")).toBe("status");
    expect(p.className).toContain("sr-only");
    rerender(<StatusText tone="error">{[false, "Broken"]}</StatusText>);
    expect(p.textContent).toBe("Broken");
    expect(p.className).not.toContain("sr-only");
  });
});

describe("address check", () => {
  it.each([
    ["https://example.com/x", true],
    [" HTTP://example.com ", true],
    ["javascript:alert(1)", false],
    ["data:text/html,hi", false],
    ["file:///etc/passwd", false],
    ["https://", false],
    ["/relative", false],
    ["", false],
  ])("%j allowed: %s", (text, want) => {
    expect(hasAllowedScheme(text, ["https", "http:"])).toBe(want);
  });
  it("takes other scheme lists", () => {
    expect(hasAllowedScheme("wss://stt.example/ws", ["ws", "wss"])).toBe(true);
    expect(hasAllowedScheme("https://stt.example/ws", ["ws", "wss"])).toBe(false);
  });
});

describe("project tags", () => {
  it("reads and writes the project tag", () => {
    expect(normalizeProject("  Big   launch ")).toBe("Big launch");
    expect(projectKey(" Big  Launch")).toBe("big launch");
    expect(isProjectTag("  Project:Apollo")).toBe(true);
    expect(isProjectTag("projects:x")).toBe(false);
    expect(projectOf(["x", "project:", "PROJECT:  Apollo  11 ", "project:Other"])).toBe("Apollo 11");
    expect(projectOf(undefined)).toBe("");
    expect(withProject(["a", "project:Old", "b"], "  New  one ")).toEqual(["project:New one", "a", "b"]);
    expect(withProject(["project:Old", "b"], " ")).toEqual(["b"]);
    expect(withoutProject(["project:x", "y"])).toEqual(["y"]);
    expect(findProject([{ name: "Apollo 11" }], "apollo  11")?.name).toBe("Apollo 11");
    expect(validProjectName(" ")).toBe(false);
    expect(validProjectName("x".repeat(80))).toBe(true);
    expect(validProjectName("x".repeat(81))).toBe(false);
  });

  it("colours a project by the FNV-1a hash of its key", () => {
    expect(fnv1a("")).toBe(2166136261);
    expect(fnv1a("a")).toBe(0xe40c292c);
    expect(projectColor("Apollo")).toBe(projectColor("  apollo "));
  });
});

describe("update store", () => {
  const bridge = (methods: Record<string, (...a: unknown[]) => unknown>) => {
    (globalThis as Record<string, unknown>).go = { main: { DesktopBridge: methods } };
  };

  it("keeps a download running when a new status arrives", async () => {
    let finish: (v: unknown) => void = () => {};
    bridge({ DownloadUpdate: () => new Promise((r) => (finish = r)) });
    receiveUpdateStatus([{ latestVersion: "1.2.0" }]);
    expect(getUpdateState().status?.latestVersion).toBe("1.2.0");
    const running = updateActions.download();
    expect(getUpdateState().phase).toBe("downloading");
    receiveUpdateStatus({ latestVersion: "1.3.0" });
    expect(getUpdateState().phase).toBe("downloading");
    expect(getUpdateState().status?.latestVersion).toBe("1.3.0");
    await act(async () => {
      finish({ cancelled: true });
      await running;
    });
    expect(getUpdateState().phase).toBe("idle");
    expect(getUpdateState().notice).toBe("Download cancelled.");
  });

  it("goes to confirm after a download and back after a failed install", async () => {
    bridge({
      DownloadUpdate: async () => ({}),
      ApplyUpdate: async () => Promise.reject(new Error("Elevation refused")),
    });
    receiveUpdateStatus({ latestVersion: "2.0.0" });
    await updateActions.download();
    expect(getUpdateState().phase).toBe("confirm");
    await updateActions.apply();
    expect(getUpdateState().phase).toBe("confirm");
    expect(getUpdateState().error).toBe("Elevation refused");
  });

  it("reports a failed cancel and keeps downloading", async () => {
    bridge({
      DownloadUpdate: () => new Promise(() => {}),
      CancelDownload: async () => Promise.reject(new Error("no")),
    });
    void updateActions.download();
    await updateActions.cancel();
    expect(getUpdateState().phase).toBe("downloading");
    expect(getUpdateState().error).toBe("Couldn’t cancel the download. Try again.");
    updateActions.reset();
  });

  it("says why the last update was not installed until the user acts", async () => {
    bridge({ DownloadUpdate: () => new Promise(() => {}) });
    const reason = "another install or uninstall of Parlox was running";
    act(() => receiveUpdateStatus({ latestVersion: "2.0.0", selfInstall: true, notInstalled: reason }));
    render(<UpdateBanner />);
    expect(screen.getByRole("status").textContent).toBe(
      `The last update wasn’t installed: ${reason}. Parlox is still the version it was.`,
    );
    await act(async () => {
      await i18n.changeLanguage("vi");
    });
    expect(screen.getByRole("status").textContent).toBe(
      `Bản cập nhật lần trước chưa được cài: ${reason}. Parlox vẫn là phiên bản cũ.`,
    );
    await act(async () => {
      await i18n.changeLanguage("en");
    });
    act(() => void updateActions.download());
    expect(screen.getByRole("status").textContent).toBe("");
    updateActions.reset();
  });

  it("ignores payloads that are not records", () => {
    updateActions.dismiss();
    receiveUpdateStatus("1.0");
    receiveUpdateStatus(null);
    expect(getUpdateState().status).toBeUndefined();
  });
});

describe("desktop bridge outside the desktop window", () => {
  it("falls back to defaults and never throws for the optional calls", async () => {
    const { desktop, isDesktop, onShellEvent, openExternal, shortcutHint, copyText } = await import("@/lib/desktop");
    expect(isDesktop()).toBe(false);
    expect(await desktop.getAppVersion()).toBe("dev");
    expect(await desktop.compactTransparentSupported()).toBe(false);
    await expect(desktop.readyForEvents()).resolves.toBeUndefined();
    await expect(desktop.cancelDownload()).resolves.toBeUndefined();
    expect(openExternal("https://example.com")).toBe(false);
    expect(shortcutHint("N")).toBe("");
    const off = onShellEvent("app:open-meeting", () => {});
    expect(typeof off).toBe("function");
    off();
    await expect(desktop.getShortcuts()).rejects.toThrow();
    const saved = Object.getOwnPropertyDescriptor(navigator, "clipboard");
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: undefined });
    try {
      await expect(copyText("x")).rejects.toThrow("Couldn’t copy to the clipboard.");
    } finally {
      if (saved) Object.defineProperty(navigator, "clipboard", saved);
      else delete (navigator as unknown as Record<string, unknown>).clipboard;
    }
  });

  it("unwraps shell event payloads given as lists", async () => {
    const { onShellEvent } = await import("@/lib/desktop");
    let registered: ((...a: unknown[]) => void) | undefined;
    (globalThis as Record<string, unknown>).runtime = {
      WindowSetAlwaysOnTop: () => {},
      EventsOn: (_: string, cb: (...a: unknown[]) => void) => {
        registered = cb;
        return () => {};
      },
    };
    const got: unknown[] = [];
    onShellEvent("app:open-meeting", (p) => got.push(p));
    registered?.(["abc"]);
    registered?.("def");
    registered?.("ghi", "extra");
    expect(got).toEqual(["abc", "def", "ghi"]);
  });
});
