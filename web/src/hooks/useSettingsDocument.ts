// One settings page's own copy of the settings document, and the savers that
// write it field by field. Saves of every control on the page are numbered
// together: an answer is applied only when no later save has answered yet, so
// an older document arriving late never puts old values back.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorText } from "@/lib/api";
import type { Settings, SettingsUpdate } from "@/lib/types";
import { useAlive } from "./useAlive";
import { useLatestRequest } from "./useLatestRequest";

export interface SettingsDocument {
  settings: Settings | null;
  loading: boolean;
  error?: string;
  reload: () => void;
  // Takes a number for a save about to start.
  begin: () => number;
  // Applies the answer of save `seq` unless a later one already answered.
  answer: (seq: number, doc: Settings) => void;
}

// Reads the document when it mounts, unless it starts from a given one.
export function useSettingsDocument(initial?: Settings): SettingsDocument {
  const [settings, setSettings] = useState<Settings | null>(initial ?? null);
  const [loading, setLoading] = useState(initial === undefined);
  const given = useRef(initial !== undefined);
  const [error, setError] = useState<string>();
  const seq = useRef(0);
  const applied = useRef(0);
  const alive = useAlive();

  const begin = useCallback(() => ++seq.current, []);
  const answer = useCallback(
    (n: number, doc: Settings) => {
      if (!alive.current || n <= applied.current) return;
      applied.current = n;
      setSettings(doc);
    },
    [alive],
  );

  // Reads the document; state changes only when the answer arrives. A read
  // takes its number among the saves, so its answer never puts back what a
  // later save changed; a newer read or closing the page aborts it.
  const reads = useLatestRequest();
  const load = useCallback(() => {
    const n = ++seq.current;
    const signal = reads.next();
    api.settings(signal).then(
      (doc) => {
        if (signal.aborted) return;
        setLoading(false);
        answer(n, doc);
      },
      (e: unknown) => {
        if (signal.aborted || n < seq.current) return;
        setLoading(false);
        setError(errorText(e));
      },
    );
  }, [reads, answer]);

  const reload = useCallback(() => {
    setLoading(true);
    setError(undefined);
    load();
  }, [load]);

  useEffect(() => {
    if (!given.current) load();
  }, [load]);
  return { settings, loading, error, reload, begin, answer };
}

export type SaveState = "idle" | "saving" | "saved" | "error";

export interface Saver {
  state: SaveState;
  error?: string;
}

// The save state of one control group: only its latest call's outcome shows;
// "saved" falls back to idle after 2 s.
function useSaveState() {
  const [status, setStatus] = useState<Saver>({ state: "idle" });
  const own = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const alive = useAlive();
  useEffect(() => () => clearTimeout(timer.current), []);

  const start = useCallback(() => {
    clearTimeout(timer.current);
    setStatus({ state: "saving" });
    return ++own.current;
  }, []);
  const finish = useCallback(
    (n: number, error?: string): boolean => {
      if (!alive.current || n !== own.current) return false;
      clearTimeout(timer.current);
      if (error !== undefined) {
        setStatus({ state: "error", error });
        return true;
      }
      setStatus({ state: "saved" });
      timer.current = setTimeout(() => setStatus({ state: "idle" }), 2000);
      return true;
    },
    [alive],
  );
  return { status, start, finish };
}

export interface ConfigSaver extends Saver {
  // Sends a partial settings document; true when it was saved.
  put: (patch: SettingsUpdate) => Promise<boolean>;
}

export function useConfigSaver(doc: SettingsDocument): ConfigSaver {
  const { status, start, finish } = useSaveState();
  const { settings, begin, answer } = doc;
  const put = useCallback(
    async (patch: SettingsUpdate) => {
      if (!settings) return false;
      const mine = start();
      const n = begin();
      try {
        const saved = await api.saveSettings(patch);
        answer(n, saved);
        finish(mine);
        return true;
      } catch (e) {
        finish(mine, errorText(e));
        return false;
      }
    },
    [settings, start, begin, answer, finish],
  );
  return { ...status, put };
}

export interface ActionSaver extends Saver {
  // Runs an action; true when it succeeded.
  run: (action: () => Promise<unknown>, errorMessage?: string) => Promise<boolean>;
  flashSaved: () => void;
}

export function useActionSaver(): ActionSaver {
  const { status, start, finish } = useSaveState();
  const run = useCallback(
    async (action: () => Promise<unknown>, errorMessage?: string) => {
      const mine = start();
      try {
        await action();
        finish(mine);
        return true;
      } catch (e) {
        finish(mine, errorMessage ?? errorText(e));
        return false;
      }
    },
    [start, finish],
  );
  const flashSaved = useCallback(() => {
    finish(start());
  }, [start, finish]);
  return { ...status, run, flashSaved };
}
