// Shared page state: the settings copy, polled resources, the project list.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { api, configEvent, errorText } from "./api";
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

function ensureConfigLoaded() {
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

export function useConfigState(): ConfigState {
  ensureConfigLoaded();
  return useSyncExternalStore(
    (cb) => {
      configListeners.add(cb);
      return () => configListeners.delete(cb);
    },
    () => configSnapshot,
  );
}

// For tests: forget the loaded settings.
export function resetConfigStateForTests() {
  configSnapshot = { config: null, loaded: false };
  configLoadStarted = false;
  configEventSeen = false;
}

// ---- polledResource ------------------------------------------------------

export interface Polled<T> {
  data: T | undefined;
  error: string | undefined;
  checking: boolean;
  refresh: () => void;
}

export function usePolledResource<T>(
  loader: () => Promise<T>,
  opts: { enabled?: boolean; interval?: number; condition?: (data: T | undefined) => boolean } = {},
): Polled<T> {
  const enabled = opts.enabled ?? true;
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [checking, setChecking] = useState<boolean>(enabled);
  const seq = useRef(0);
  const inFlight = useRef(false);
  const loaderRef = useRef(loader);
  const dataRef = useRef<T | undefined>(undefined);
  const condRef = useRef(opts.condition);
  // The latest loader and condition, for loads started later.
  useLayoutEffect(() => {
    loaderRef.current = loader;
    condRef.current = opts.condition;
  });
  // Each (re)start of the polling shows "checking" until its first answer.
  const pollKey = enabled ? `on:${opts.interval ?? 0}` : "off";
  const [startedKey, setStartedKey] = useState(pollKey);
  if (pollKey !== startedKey) {
    setStartedKey(pollKey);
    if (enabled) setChecking(true);
  }

  const load = useCallback(() => {
    const n = ++seq.current;
    inFlight.current = true;
    loaderRef.current().then(
      (d) => {
        if (n !== seq.current) return;
        inFlight.current = false;
        dataRef.current = d;
        setData(d);
        setError(undefined);
        setChecking(false);
      },
      (e) => {
        if (n !== seq.current) return;
        inFlight.current = false;
        setError(errorText(e));
        setChecking(false);
      },
    );
  }, []);

  useEffect(() => {
    if (!enabled) return;
    load();
    const visible = () => document.visibilityState !== "hidden";
    const onFocus = () => {
      if (visible() && !inFlight.current) load();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onFocus);
    let timer: ReturnType<typeof setInterval> | undefined;
    if (opts.interval) {
      timer = setInterval(() => {
        const cond = condRef.current;
        if (cond && !cond(dataRef.current)) return;
        if (visible() && !inFlight.current) load();
      }, opts.interval);
    }
    const loads = seq;
    return () => {
      loads.current++;
      inFlight.current = false;
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onFocus);
      if (timer) clearInterval(timer);
    };
  }, [enabled, opts.interval, load]);

  const refresh = useCallback(() => {
    setChecking(true);
    load();
  }, [load]);

  return { data, error, checking, refresh };
}

// ---- changeAnnouncement ------------------------------------------------

// Empty until the value changes from one non-empty value to another.
export function useChangeAnnouncement(value: string): string {
  const prev = useRef(value);
  const [text, setText] = useState("");
  useEffect(() => {
    if (prev.current && value && prev.current !== value) setText(value);
    prev.current = value;
  }, [value]);
  return text;
}

// ---- projectsStore -----------------------------------------------------

let projects: Project[] | undefined;
let projectsSeq = 0;
let projectSubscribers = 0;
const projectListeners = new Set<() => void>();

export function refreshProjects(): void {
  const n = ++projectsSeq;
  api.projects().then(
    (list) => {
      if (n !== projectsSeq) return;
      projects = list;
      projectListeners.forEach((l) => l());
    },
    () => {},
  );
}

function onProjectsFocus() {
  if (projectSubscribers > 0) refreshProjects();
}

export function useProjects(): Project[] | undefined {
  useEffect(() => {
    projectSubscribers++;
    if (projectSubscribers === 1) {
      window.addEventListener("focus", onProjectsFocus);
      refreshProjects();
    }
    return () => {
      projectSubscribers--;
      if (projectSubscribers === 0) window.removeEventListener("focus", onProjectsFocus);
    };
  }, []);
  return useSyncExternalStore(
    (cb) => {
      projectListeners.add(cb);
      return () => projectListeners.delete(cb);
    },
    () => projects,
  );
}
