// The colour theme. The entry document's pre-paint script mirrors
// `resolveStoredDark` so the first paint already has the right colours.
import { isDesktop, windowCalls } from "./desktop";
import { readPref, writePref, StorageKeys } from "./storage";

export type ThemePref = "light" | "dark" | "system";
export type ResolvedTheme = "light" | "dark";

export const themeColors = { light: "#FBF7EA", dark: "#1E1411" } as const;
const query = "(prefers-color-scheme: dark)";

export function parseThemePref(v: string | null): ThemePref {
  return v === "light" || v === "dark" || v === "system" ? v : "system";
}

function systemDark(): boolean {
  try {
    return typeof window.matchMedia === "function" && window.matchMedia(query).matches;
  } catch {
    return false;
  }
}

export function resolveTheme(pref: ThemePref, dark = systemDark()): ResolvedTheme {
  if (pref === "system") return dark ? "dark" : "light";
  return pref;
}

let state: { pref: ThemePref; resolved: ResolvedTheme } = { pref: "system", resolved: "light" };
const listeners = new Set<() => void>();
let started = false;

function hexToRgb(hex: string): [number, number, number] {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function applyWindowTheme() {
  if (!isDesktop()) return;
  if (state.pref === "system") windowCalls.useSystemTheme();
  else if (state.pref === "dark") windowCalls.useDarkTheme();
  else windowCalls.useLightTheme();
  if (!document.documentElement.classList.contains("compact-transparent")) {
    const [r, g, b] = hexToRgb(themeColors[state.resolved]);
    windowCalls.setBackground(r, g, b, 255);
  }
}

function apply(pref: ThemePref) {
  const resolved = resolveTheme(pref);
  const changed = pref !== state.pref || resolved !== state.resolved;
  state = { pref, resolved };
  document.documentElement.classList.toggle("dark", resolved === "dark");
  const meta = document.querySelector('meta[name="theme-color"]');
  meta?.setAttribute("content", themeColors[resolved]);
  applyWindowTheme();
  if (changed) listeners.forEach((l) => l());
}

export function setThemePref(pref: ThemePref): void {
  writePref(StorageKeys.theme, pref);
  apply(pref);
}

export function reapplyWindowTheme(): void {
  applyWindowTheme();
}

export function startTheme(): void {
  if (started) return;
  started = true;
  apply(parseThemePref(readPref(StorageKeys.theme)));
  try {
    window.matchMedia?.(query)?.addEventListener?.("change", () => {
      if (state.pref === "system") apply("system");
    });
  } catch {
    // no media queries: stays on the stored preference
  }
  window.addEventListener("storage", (e) => {
    if (e.key === StorageKeys.theme || e.key === null) apply(parseThemePref(readPref(StorageKeys.theme)));
  });
}

export function subscribeTheme(cb: () => void): () => void {
  listeners.add(cb);
  return () => listeners.delete(cb);
}

export function getThemeState(): { pref: ThemePref; resolved: ResolvedTheme } {
  return state;
}
