// Display preferences in the page's local storage. Every read and write is
// guarded: storage that is missing or throws (private mode, quota) counts as
// "not set" and a failed write is dropped.

export const StorageKeys = {
  theme: "parlox.theme",
  sidebarCollapsed: "parlox.sidebar.collapsed",
  projectLast: "parlox.prefs.project.last",
  meetingsGroupBy: "parlox.prefs.meetings.groupBy",
  recordingSource: "parlox.prefs.recording.source",
  recordingDevice: "parlox.prefs.recording.device",
  recordingStartedDevice: "parlox.prefs.recording.startedDevice",
  startFlow: "parlox.prefs.startflow",
  liveViewMode: "parlox.prefs.live.viewMode",
  liveFontSize: "parlox.prefs.live.fontSize",
  compactTransparent: "parlox.compact.transparent",
  compactLayout: "parlox.compact.layout",
  getStartedHidden: "parlox.prefs.getStarted.hidden",
} as const;

export type StorageKey = (typeof StorageKeys)[keyof typeof StorageKeys];

function store(): Storage | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function readPref(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writePref(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // A full or unavailable storage loses the preference, nothing else.
  }
}

export function removePref(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // ignored
  }
}

// A stored value that must be one of `allowed`; anything else gives `fallback`.
export function readChoice<T extends string>(key: string, allowed: readonly T[], fallback: T): T {
  const v = readPref(key);
  return v !== null && (allowed as readonly string[]).includes(v) ? (v as T) : fallback;
}

// A stored JSON object; anything that is not an object gives null.
export function readJsonObject(key: string): Record<string, unknown> | null {
  const v = readPref(key);
  if (v === null) return null;
  try {
    const parsed: unknown = JSON.parse(v);
    return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)
      ? (parsed as Record<string, unknown>)
      : null;
  } catch {
    return null;
  }
}

export function writeJson(key: string, value: unknown): void {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  writePref(key, text);
}

// Live view font sizes, in pixels.
export const liveFontSizes = [15, 16, 17, 18, 20, 22, 24, 28] as const;

export function readLiveFontSize(): number {
  const v = readPref(StorageKeys.liveFontSize);
  const n = v === null ? NaN : Number(v);
  return (liveFontSizes as readonly number[]).includes(n) && String(n) === v ? n : 16;
}

export type RecordingSource = "mic" | "system" | "both";

// The stored recording source; a source that needs computer audio counts as
// "mic" unless the audio-sources answer says computer audio is supported.
export function readRecordingSource(systemSupported: boolean | undefined): RecordingSource {
  const s = readChoice<RecordingSource>(StorageKeys.recordingSource, ["mic", "system", "both"], "mic");
  if (s !== "mic" && systemSupported !== true) return "mic";
  return s;
}

export const defaultDeviceValue = "__default__";

// The stored microphone when the device list still holds it, else the default.
export function readRecordingDevice(devices: readonly { ID: string }[]): string {
  const d = readPref(StorageKeys.recordingDevice);
  if (!d) return defaultDeviceValue;
  return devices.some((x) => x.ID === d) ? d : defaultDeviceValue;
}

// The microphone a meeting was started or last switched to, kept as
// {meetingId, device}; empty for the default.
export function readStartedDevice(meetingId: string): string {
  const o = readJsonObject(StorageKeys.recordingStartedDevice);
  if (!o || typeof o.device !== "string") return "";
  if (o.meetingId === meetingId) return o.device;
  // Kept as {id, device} by earlier versions: read once and stored anew.
  if (o.meetingId === undefined && o.id === meetingId) {
    writeStartedDevice(meetingId, o.device);
    return o.device;
  }
  return "";
}

export function writeStartedDevice(meetingId: string, device: string): void {
  writeJson(StorageKeys.recordingStartedDevice, { meetingId, device });
}
