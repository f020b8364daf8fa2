// Shared page state outside any view: the settings copy and the project list.
// Views read them through hooks/useConfigState and hooks/useProjects.
import { api, configEvent } from "./api";
import type { Project, Settings } from "./types";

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
