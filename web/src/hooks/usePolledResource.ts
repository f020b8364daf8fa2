// A resource read when the view opens and again when the window gains focus
// or the page becomes visible, optionally every `interval` ms while a
// condition holds for its data (through usePoll). A new read aborts the one
// before, so only the latest may set the data, the error (the data are kept)
// or end `checking`; disabling or closing aborts the read still in flight.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { errorText } from "@/lib/api";
import { useLatestRequest } from "./useLatestRequest";
import { usePoll } from "./usePoll";

export interface Polled<T> {
  data: T | undefined;
  error: string | undefined;
  checking: boolean;
  refresh: () => void;
}

const pageVisible = () => document.visibilityState !== "hidden";

export function usePolledResource<T>(
  loader: (signal: AbortSignal) => Promise<T>,
  opts: { enabled?: boolean; interval?: number; condition?: (data: T | undefined) => boolean } = {},
): Polled<T> {
  const enabled = opts.enabled ?? true;
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [checking, setChecking] = useState<boolean>(enabled);
  const reads = useLatestRequest();
  const inFlight = useRef(false);
  // Each (re)start of the polling shows "checking" until its first answer.
  const pollKey = enabled ? `on:${opts.interval ?? 0}` : "off";
  const [startedKey, setStartedKey] = useState(pollKey);
  if (pollKey !== startedKey) {
    setStartedKey(pollKey);
    if (enabled) setChecking(true);
  }

  // The latest loader, for loads started later.
  const loaderRef = useRef(loader);
  useLayoutEffect(() => {
    loaderRef.current = loader;
  });
  const load = useCallback((): Promise<void> => {
    const signal = reads.next();
    inFlight.current = true;
    return loaderRef.current(signal).then(
      (d) => {
        if (signal.aborted) return;
        inFlight.current = false;
        setData(d);
        setError(undefined);
        setChecking(false);
      },
      (e: unknown) => {
        if (signal.aborted) return;
        inFlight.current = false;
        setError(errorText(e));
        setChecking(false);
      },
    );
  }, [reads]);

  useEffect(() => {
    if (!enabled) return;
    void load();
    const onFocus = () => {
      if (pageVisible() && !inFlight.current) void load();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onFocus);
    return () => {
      reads.drop();
      inFlight.current = false;
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onFocus);
    };
  }, [enabled, load, reads]);

  usePoll(
    () => {
      const wanted = !opts.condition || opts.condition(data);
      return wanted && pageVisible() && !inFlight.current ? load() : Promise.resolve();
    },
    { onAnswer: () => undefined },
    opts.interval ?? 0,
    pollKey,
    enabled && Boolean(opts.interval),
    "later",
  );

  const refresh = useCallback(() => {
    setChecking(true);
    void load();
  }, [load]);

  return { data, error, checking, refresh };
}
