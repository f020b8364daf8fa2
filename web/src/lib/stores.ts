// Shared page state outside any view: the settings copy, the project list and
// the meetings being recorded. Views read them through hooks/useConfigState,
// hooks/useProjects and hooks/useRecordingMeetings.
import { api, configEvent } from "./api";
import type { Project, RecordingMeeting, Settings } from "./types";

// ---- configState -------------------------------------------------------

export interface ConfigState {
  config: Settings | null;
  loaded: boolean;
}

let configSnapshot: ConfigState = { config: null, loaded: false };
let configLoadStarted = false;
let configEventSeen = false;
const configListeners = new Set<() => void>();

function setConfigState(s: ConfigState) {
  configSnapshot = s;
  configListeners.forEach((l) => l());
}

// Reads the settings once; every saved update announced afterwards replaces
// them, and once one has arrived the first answer no longer counts.
export function ensureConfigLoaded(): void {
  if (configLoadStarted) return;
  configLoadStarted = true;
  window.addEventListener(configEvent, (e) => {
    configEventSeen = true;
    setConfigState({ config: (e as CustomEvent<Settings>).detail ?? null, loaded: true });
  });
  api.settings().then(
    (config) => {
      if (!configEventSeen) setConfigState({ config, loaded: true });
    },
    () => {
      if (!configEventSeen) setConfigState({ config: null, loaded: true });
    },
  );
}

export function subscribeConfig(cb: () => void): () => void {
  configListeners.add(cb);
  return () => configListeners.delete(cb);
}

export function getConfigState(): ConfigState {
  return configSnapshot;
}

// For tests: forget the loaded settings.
export function resetConfigStateForTests() {
  configSnapshot = { config: null, loaded: false };
  configLoadStarted = false;
  configEventSeen = false;
}

// ---- projectsStore -----------------------------------------------------

let projects: Project[] | undefined;
// The read on its way: a newer read aborts it, as useLatestRequest does in a view.
let projectsRead: AbortController | null = null;
let projectWatchers = 0;
const projectListeners = new Set<() => void>();

// Reads the list again; only the latest read is kept, and a failed read keeps
// the list as it was (the views go on without a fresh one).
export function refreshProjects(): void {
  projectsRead?.abort();
  const read = new AbortController();
  projectsRead = read;
  api.projects(read.signal).then(
    (list) => {
      if (read.signal.aborted) return;
      projects = list;
      projectListeners.forEach((l) => l());
    },
    (): void => undefined,
  );
}

function onProjectsFocus() {
  if (projectWatchers > 0) refreshProjects();
}

// A view that shows the list watches it: the first watcher reads it, and while
// any watches, window focus reads it again. Gives the end of the watch.
export function watchProjects(): () => void {
  projectWatchers++;
  if (projectWatchers === 1) {
    window.addEventListener("focus", onProjectsFocus);
    refreshProjects();
  }
  return () => {
    projectWatchers--;
    if (projectWatchers === 0) window.removeEventListener("focus", onProjectsFocus);
  };
}

export function subscribeProjects(cb: () => void): () => void {
  projectListeners.add(cb);
  return () => projectListeners.delete(cb);
}

export function getProjects(): Project[] | undefined {
  return projects;
}

// ---- liveStore ---------------------------------------------------------

// How often the meetings being recorded are read while anything watches them.
export const livePollMs = 3000;

let recording: RecordingMeeting[] | undefined;
let liveRead: AbortController | null = null;
let liveTimer: ReturnType<typeof setTimeout> | undefined;
let liveWatchers = 0;
const liveListeners = new Set<() => void>();

function stopLiveReads() {
  liveRead?.abort();
  liveRead = null;
  clearTimeout(liveTimer);
}

// Whether two answers name the same meetings alike.
function sameRecording(a: RecordingMeeting[] | undefined, b: RecordingMeeting[]): boolean {
  return (
    a !== undefined &&
    a.length === b.length &&
    a.every((m, i) => m.id === b[i].id && m.title === b[i].title && m.started_at === b[i].started_at)
  );
}

// Reads the service's live state now (so that a meeting started or ended in
// this page shows at once), then livePollMs after each answer or failure
// while anything watches it. Only the latest read is kept; a failed read
// keeps what was known.
export function refreshLive(): void {
  if (liveWatchers === 0) return;
  stopLiveReads();
  const read = new AbortController();
  liveRead = read;
  const next = () => {
    if (!read.signal.aborted) liveTimer = setTimeout(refreshLive, livePollMs);
  };
  api.recording(read.signal).then((list) => {
    if (read.signal.aborted) return;
    if (!sameRecording(recording, list)) {
      recording = list;
      liveListeners.forEach((l) => l());
    }
    next();
  }, next);
}

// The frame watches for as long as the page lives, and so does a view that
// shows what records (the meeting list, the update confirmation). Gives the
// end of the watch; once nothing watches, the reads stop and what was known
// is forgotten.
export function watchLive(): () => void {
  liveWatchers++;
  if (liveWatchers === 1) refreshLive();
  return () => {
    liveWatchers--;
    if (liveWatchers > 0) return;
    stopLiveReads();
    recording = undefined;
    liveListeners.forEach((l) => l());
  };
}

export function subscribeLive(cb: () => void): () => void {
  liveListeners.add(cb);
  return () => liveListeners.delete(cb);
}

// The meetings being recorded, newest first; undefined until the first answer.
export function getRecording(): RecordingMeeting[] | undefined {
  return recording;
}
