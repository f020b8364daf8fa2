// The page's only door to the desktop shell: the window runtime that the
// desktop framework injects and the bound object main.DesktopBridge. In an
// ordinary browser neither exists; every call here then falls back to a
// harmless default so the page works without a bridge.
//
// What the desktop window injects before the page's modules run:
//   window.runtime = {
//     WindowGetSize() -> {w, h}, WindowGetPosition() -> {x, y},
//     WindowSetSize(w, h), WindowSetMinSize(w, h), WindowSetPosition(x, y),
//     WindowSetAlwaysOnTop(bool), WindowSetSystemDefaultTheme(),
//     WindowSetDarkTheme(), WindowSetLightTheme(),
//     WindowSetBackgroundColour(r, g, b, a), BrowserOpenURL(url),
//     ClipboardSetText(text) -> bool, EventsOn(name, callback) -> unsubscribe
//   }
//   window.go.main.DesktopBridge = { ReadyForEvents(), GetShortcuts(), ... }
// (every bridge method returns a promise; a failure rejects it with the
// error's text).

import { translate } from "@/i18n";

type Fn = (...args: unknown[]) => unknown;

interface WindowRuntime {
  WindowGetSize?: Fn;
  WindowGetPosition?: Fn;
  WindowSetSize?: Fn;
  WindowSetMinSize?: Fn;
  WindowSetPosition?: Fn;
  WindowSetAlwaysOnTop?: Fn;
  WindowSetSystemDefaultTheme?: Fn;
  WindowSetDarkTheme?: Fn;
  WindowSetLightTheme?: Fn;
  WindowSetBackgroundColour?: Fn;
  BrowserOpenURL?: Fn;
  ClipboardSetText?: Fn;
  EventsOn?: Fn;
}

// The shell's update status (a manual check's answer and the payload of
// "update:available"); text keys other than currentVersion are left out when empty.
export interface UpdateStatus {
  currentVersion?: string;
  updateAvailable?: boolean;
  latestVersion?: string;
  notes?: string;
  notesURL?: string;
  publishedAt?: string;
  checkedAt?: string;
  error?: string;
  // Beside `error` when there is no release feed to check: the page words it
  // itself (see UpdateFeedMissing).
  errorCode?: UpdateFeedMissing;
  selfInstall?: boolean;
  downloadURL?: string;
  // Why the update applied before this start was not installed (the shell's
  // English words), left out when it was or none was.
  notInstalled?: string;
  [key: string]: unknown;
}

// Why there is no release feed: the build has none, or PARLOX_UPDATE_BASE_URL=none
// turned the checks off on this computer.
export type UpdateFeedMissing = "not_configured" | "turned_off";

export interface DownloadResult {
  sha256?: string;
  cancelled?: boolean;
  [key: string]: unknown;
}

export interface ShortcutsInfo {
  bindings: Record<string, string>;
  errors: Record<string, string>;
}

function runtime(): WindowRuntime | undefined {
  const w = globalThis as unknown as { runtime?: WindowRuntime };
  return w.runtime && typeof w.runtime === "object" ? w.runtime : undefined;
}

function bridge(): Record<string, Fn> | undefined {
  const w = globalThis as unknown as { go?: { main?: { DesktopBridge?: Record<string, Fn> } } };
  const b = w.go?.main?.DesktopBridge;
  return b && typeof b === "object" ? b : undefined;
}

function has(name: string): boolean {
  return typeof bridge()?.[name] === "function";
}

async function call<T>(name: string, ...args: unknown[]): Promise<T> {
  const fn = bridge()?.[name];
  if (typeof fn !== "function") throw new Error(`desktop bridge: ${name} is not available`);
  return (await fn(...args)) as T;
}

async function callIfPresent<T>(name: string, fallback: T, ...args: unknown[]): Promise<T> {
  if (!has(name)) return fallback;
  return call<T>(name, ...args);
}

// True inside the desktop window.
export function isDesktop(): boolean {
  return typeof runtime()?.WindowSetAlwaysOnTop === "function";
}

function rt(name: keyof WindowRuntime, ...args: unknown[]): unknown {
  const fn = runtime()?.[name];
  return typeof fn === "function" ? fn(...args) : undefined;
}

export const windowCalls = {
  async getSize(): Promise<{ w: number; h: number }> {
    const r = (await rt("WindowGetSize")) as { w?: number; h?: number } | undefined;
    return { w: r?.w ?? 0, h: r?.h ?? 0 };
  },
  async getPosition(): Promise<{ x: number; y: number }> {
    const r = (await rt("WindowGetPosition")) as { x?: number; y?: number } | undefined;
    return { x: r?.x ?? 0, y: r?.y ?? 0 };
  },
  setSize: (w: number, h: number) => void rt("WindowSetSize", w, h),
  setMinSize: (w: number, h: number) => void rt("WindowSetMinSize", w, h),
  setPosition: (x: number, y: number) => void rt("WindowSetPosition", x, y),
  keepOnTop: (on: boolean) => void rt("WindowSetAlwaysOnTop", on),
  useSystemTheme: () => void rt("WindowSetSystemDefaultTheme"),
  useDarkTheme: () => void rt("WindowSetDarkTheme"),
  useLightTheme: () => void rt("WindowSetLightTheme"),
  setBackground: (r: number, g: number, b: number, a: number) => void rt("WindowSetBackgroundColour", r, g, b, a),
};

const sleep = (ms: number) => new Promise((res) => setTimeout(res, ms));

// Moves the window so that it lands at (x, y) whatever offset the position
// calls apply on this system.
export async function moveWindowTo(x: number, y: number): Promise<void> {
  windowCalls.setPosition(0, 0);
  await sleep(50);
  const p = await windowCalls.getPosition();
  windowCalls.setPosition(x - p.x, y - p.y);
}

// Opens an address in the default browser inside the desktop window; false
// outside it (the caller then lets the link open normally).
export function openExternal(address: string): boolean {
  const fn = runtime()?.BrowserOpenURL;
  if (typeof fn !== "function") return false;
  fn(address);
  return true;
}

// Subscribes to a shell event; outside the desktop window nothing arrives.
// Payloads that come wrapped in a list are unwrapped to their first element.
export function onShellEvent(name: string, handler: (payload: unknown) => void): () => void {
  const on = runtime()?.EventsOn;
  if (typeof on !== "function") return () => {};
  const off = on(name, (...args: unknown[]) => {
    let payload: unknown = args.length > 1 ? args : args[0];
    if (Array.isArray(payload)) payload = payload[0];
    handler(payload);
  });
  return typeof off === "function" ? (off as () => void) : () => {};
}

export class ClipboardError extends Error {}

// Copies text to the clipboard; fails with a ClipboardError.
export async function copyText(text: string | Promise<string>, failure = translate("errors.clipboard")): Promise<void> {
  const setText = runtime()?.ClipboardSetText;
  if (typeof setText === "function") {
    const ok = await setText(await text);
    if (ok === false) throw new ClipboardError(failure);
    return;
  }
  const clip = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (clip && typeof ClipboardItem !== "undefined" && typeof clip.write === "function") {
    const blob = Promise.resolve(text).then((t) => new Blob([t], { type: "text/plain" }));
    await clip.write([new ClipboardItem({ "text/plain": blob })]);
    return;
  }
  if (clip && typeof clip.writeText === "function") {
    await clip.writeText(await text);
    return;
  }
  throw new ClipboardError(failure);
}

// Makes a shell call whose failure changes nothing for the page (the window's
// look, a note to the shell, a toast): a failure is only logged.
export function bestEffort(call: Promise<unknown>): Promise<void> {
  return call.then(
    () => undefined,
    (e: unknown) => console.warn("desktop call failed:", e),
  );
}

// main.DesktopBridge. The first group is called only when present and has a
// default; the second group is shown only inside the desktop window.
export const desktop = {
  setCompactMode: (on: boolean) => callIfPresent<void>("SetCompactMode", undefined, on),
  setCompactTransparent: (on: boolean) => callIfPresent<void>("SetCompactTransparent", undefined, on),
  compactTransparentSupported: () => callIfPresent<boolean>("CompactTransparentSupported", false),
  notifyCloudSyncConflict: (count: number) => callIfPresent<void>("NotifyCloudSyncConflict", undefined, count),
  readyForEvents: () => callIfPresent<void>("ReadyForEvents", undefined),
  getAppVersion: () => callIfPresent<string>("GetAppVersion", "dev"),
  cancelDownload: () => callIfPresent<void>("CancelDownload", undefined),
  deferUpdate: () => callIfPresent<void>("DeferUpdate", undefined),
  // A shortcut field records keys (true) or no longer does: the global
  // shortcuts stand aside meanwhile and the window takes the whole keyboard.
  setShortcutRecording: (on: boolean) => callIfPresent<void>("SetShortcutRecording", undefined, on),

  getShortcuts: () => call<ShortcutsInfo>("GetShortcuts"),
  setShortcuts: (bindings: Record<string, string>) => call<ShortcutsInfo>("SetShortcuts", bindings),
  getAutostart: () => call<boolean>("GetAutostart"),
  setAutostart: (on: boolean) => call<void>("SetAutostart", on),
  getNotificationsEnabled: () => call<boolean>("GetNotificationsEnabled"),
  setNotificationsEnabled: (on: boolean) => call<void>("SetNotificationsEnabled", on),
  saveExport: (id: string, format: string, lang: string) => call<string>("SaveExport", id, format, lang),
  checkForUpdate: () => call<UpdateStatus>("CheckForUpdate"),
  getLastChecked: () => call<string>("GetLastChecked"),
  // "" while there is a feed to check, else why there is none.
  getUpdateFeed: () => call<UpdateFeedMissing | "">("GetUpdateFeed"),
  downloadUpdate: () => call<DownloadResult>("DownloadUpdate"),
  applyUpdate: () => call<void>("ApplyUpdate"),
  openUpdateDownload: () => call<void>("OpenUpdateDownload"),
};

// " (Ctrl+N)" style hint for a page shortcut; empty outside the desktop window.
export function shortcutHint(key: string): string {
  if (!isDesktop()) return "";
  return isApplePlatform() ? ` (⌘${key})` : ` (Ctrl+${key})`;
}

export function isApplePlatform(): boolean {
  const ua = typeof navigator !== "undefined" ? navigator.userAgent : "";
  return /Mac|iPhone|iPad/.test(ua);
}
