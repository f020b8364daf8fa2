import { describe, expect, it, vi } from "vitest";
import { parseThemePref, resolveTheme, setThemePref, startTheme } from "@/lib/theme";

describe("theme", () => {
  it("counts unknown stored values as system", () => {
    expect(parseThemePref("dark")).toBe("dark");
    expect(parseThemePref("Dark")).toBe("system");
    expect(parseThemePref(null)).toBe("system");
    expect(resolveTheme("system", true)).toBe("dark");
    expect(resolveTheme("system", false)).toBe("light");
    expect(resolveTheme("light", true)).toBe("light");
  });

  it("applies, stores and follows other pages", () => {
    const meta = document.createElement("meta");
    meta.name = "theme-color";
    meta.content = "#FBF7EA";
    document.head.appendChild(meta);
    window.matchMedia = vi.fn().mockReturnValue({ matches: false, addEventListener: () => {} });
    startTheme();
    setThemePref("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(meta.content).toBe("#1E1411");
    expect(window.localStorage.getItem("parlox.theme")).toBe("dark");
    window.localStorage.setItem("parlox.theme", "light");
    window.dispatchEvent(new StorageEvent("storage", { key: "parlox.theme" }));
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    expect(meta.content).toBe("#FBF7EA");
  });

  it("sets the desktop window's theme and background", () => {
    const calls: string[] = [];
    (globalThis as Record<string, unknown>).runtime = {
      WindowSetAlwaysOnTop: () => {},
      WindowSetDarkTheme: () => calls.push("dark"),
      WindowSetLightTheme: () => calls.push("light"),
      WindowSetSystemDefaultTheme: () => calls.push("system"),
      WindowSetBackgroundColour: (...rgba: number[]) => calls.push(rgba.join(",")),
    };
    try {
      setThemePref("dark");
      expect(calls).toEqual(["dark", "30,20,17,255"]);
      calls.length = 0;
      document.documentElement.classList.add("compact-transparent");
      setThemePref("light");
      expect(calls).toEqual(["light"]);
    } finally {
      document.documentElement.classList.remove("compact-transparent");
      delete (globalThis as Record<string, unknown>).runtime;
    }
  });
});
