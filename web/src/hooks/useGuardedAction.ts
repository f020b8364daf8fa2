// One action at a time: the guard is set before the request goes out, so a
// second click or Enter in the same frame (before the buttons are disabled)
// starts nothing.
import { useCallback, useRef, useState } from "react";
import { useAlive } from "./useSettingsDocument";

export function useGuardedAction<T extends string>() {
  const running = useRef<T | null>(null);
  const [busy, setBusy] = useState<T | null>(null);
  const alive = useAlive();
  const run = useCallback(
    async (name: T, action: () => Promise<void>) => {
      if (running.current !== null) return;
      running.current = name;
      setBusy(name);
      try {
        await action();
      } finally {
        running.current = null;
        if (alive.current) setBusy(null);
      }
    },
    [alive],
  );
  return { busy, run, alive };
}
