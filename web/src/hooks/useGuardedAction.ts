// One action at a time: the guard is set before the request goes out, so a
// second click or Enter in the same frame (before the buttons are disabled)
// starts nothing. Whatever the action throws, at once or later, the guard and
// the busy state are released; with `onError` the failure is handed on there
// (while the view is open) instead of rejecting the returned promise, so a
// dialog shows it and stays usable.
import { useCallback, useRef, useState } from "react";
import { useAlive } from "./useAlive";

export function useGuardedAction<T extends string>() {
  const running = useRef<T | null>(null);
  const [busy, setBusy] = useState<T | null>(null);
  const alive = useAlive();
  const run = useCallback(
    async (name: T, action: () => Promise<void> | void, onError?: (e: unknown) => void) => {
      if (running.current !== null) return;
      running.current = name;
      setBusy(name);
      try {
        await action();
      } catch (e) {
        if (!onError) throw e;
        if (alive.current) onError(e);
      } finally {
        running.current = null;
        if (alive.current) setBusy(null);
      }
    },
    [alive],
  );
  return { busy, run, alive };
}
