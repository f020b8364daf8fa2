// A stand-in for the desktop window: the window runtime and the bound object
// main.DesktopBridge, with the shortcut, start-at-log-in, notification and
// update methods kept in one state the test reads and changes. The installer
// uses nothing from outside its own body, so the browser suite can hand it to
// page.addInitScript as it is.
import type { DownloadResult, ShortcutsInfo, UpdateFeedMissing, UpdateStatus } from "@/lib/desktop";

export interface BridgeState {
  bindings: Record<string, string>;
  // The shell's error of the last registration, per action.
  errors: Record<string, string>;
  // Shortcut texts the system refuses to register, with the shell's message.
  taken: Record<string, string>;
  autostart: boolean;
  notifications: boolean;
  version: string;
  lastChecked: string;
  // Why there is no release feed, "" while there is one.
  updateFeed: UpdateFeedMissing | "";
  // The answer of the next manual update check.
  check: UpdateStatus;
  // The answer of a download.
  download: DownloadResult;
  // Methods that fail, with the text they reject with.
  failing: Record<string, string>;
  // A shortcut field records keys: the shell's shortcuts stand aside.
  recording: boolean;
  // Every call, in order.
  calls: { name: string; args: unknown[] }[];
  // Text copied through the window's clipboard.
  copied: string[];
}

export interface FakeBridge {
  state: BridgeState;
  // The methods as the page sees them; a test may replace one.
  methods: Record<string, (...args: unknown[]) => Promise<unknown>>;
  callsTo: (name: string) => unknown[][];
  // Sends an event of the shell (a shortcut, the tray) to the page.
  emit: (name: string, ...payload: unknown[]) => void;
}

export type BridgeInit = Partial<Omit<BridgeState, "calls" | "copied">>;

export function installFakeBridge(init: BridgeInit = {}): FakeBridge {
  const state: BridgeState = {
    bindings: { show_hide: "Ctrl+Alt+C", start_stop_meeting: "Ctrl+Alt+M", toggle_compact: "Ctrl+Alt+L" },
    errors: {},
    taken: {},
    autostart: false,
    notifications: true,
    version: "1.4.0",
    lastChecked: "",
    updateFeed: "",
    check: { currentVersion: "1.4.0", checkedAt: "2026-03-02T10:00:00Z", selfInstall: true },
    download: { sha256: "ab".repeat(32) },
    failing: {},
    recording: false,
    calls: [],
    copied: [],
    ...init,
  };
  const info = (): ShortcutsInfo => ({ bindings: { ...state.bindings }, errors: { ...state.errors } });
  const answers: Record<string, (...args: unknown[]) => unknown> = {
    ReadyForEvents: () => undefined,
    GetShortcuts: () => info(),
    SetShortcuts: (bindings) => {
      state.bindings = { ...(bindings as Record<string, string>) };
      state.errors = {};
      for (const [action, text] of Object.entries(state.bindings)) {
        if (Object.hasOwn(state.taken, text)) state.errors[action] = state.taken[text];
      }
      return info();
    },
    GetAutostart: () => state.autostart,
    SetAutostart: (on) => {
      state.autostart = on === true;
    },
    GetNotificationsEnabled: () => state.notifications,
    SetNotificationsEnabled: (on) => {
      state.notifications = on === true;
    },
    GetAppVersion: () => state.version,
    GetLastChecked: () => state.lastChecked,
    GetUpdateFeed: () => state.updateFeed,
    CheckForUpdate: () => {
      state.lastChecked = state.check.checkedAt ?? state.lastChecked;
      return { ...state.check };
    },
    DownloadUpdate: () => ({ ...state.download }),
    CancelDownload: () => undefined,
    ApplyUpdate: () => undefined,
    OpenUpdateDownload: () => undefined,
    DeferUpdate: () => undefined,
    NotifyCloudSyncConflict: () => undefined,
    SetShortcutRecording: (on) => {
      state.recording = on === true;
    },
  };
  const methods: FakeBridge["methods"] = {};
  for (const [name, answer] of Object.entries(answers)) {
    methods[name] = (...args) => {
      state.calls.push({ name, args });
      const failure = state.failing[name];
      if (failure !== undefined) return Promise.reject(new Error(failure));
      return Promise.resolve(answer(...args));
    };
  }
  // The page's listeners of shell events, in the order they came.
  const listeners: { name: string; cb: (...payload: unknown[]) => void }[] = [];
  const g = globalThis as unknown as Record<string, unknown>;
  g.go = { main: { DesktopBridge: methods } };
  g.runtime = {
    WindowSetAlwaysOnTop: () => undefined,
    ClipboardSetText: (text: string) => {
      state.copied.push(text);
      return true;
    },
    EventsOn: (name: string, cb: (...payload: unknown[]) => void) => {
      const entry = { name, cb };
      listeners.push(entry);
      return () => {
        const at = listeners.indexOf(entry);
        if (at >= 0) listeners.splice(at, 1);
      };
    },
  };
  const bridge: FakeBridge = {
    state,
    methods,
    callsTo: (name) => state.calls.filter((c) => c.name === name).map((c) => c.args),
    emit: (name, ...payload) => {
      for (const l of listeners.filter((x) => x.name === name)) l.cb(...payload);
    },
  };
  g.__parloxBridge = bridge;
  return bridge;
}

// Takes the desktop window away again.
export function removeFakeBridge() {
  const g = globalThis as unknown as Record<string, unknown>;
  delete g.go;
  delete g.runtime;
  delete g.__parloxBridge;
}
