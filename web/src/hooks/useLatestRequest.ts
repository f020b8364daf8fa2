// Requests for one thing, of which only the latest counts: `next()` aborts the
// request before (its answer is no longer wanted) and gives the signal of the
// new one; `drop()` aborts the one on its way; closing the view aborts the
// last. A handler checks `signal.aborted` before it applies an answer or a
// failure.
import { useEffect, useMemo, useRef } from "react";

export interface LatestRequest {
  next: () => AbortSignal;
  drop: () => void;
}

export function useLatestRequest(): LatestRequest {
  const current = useRef<AbortController | null>(null);
  useEffect(() => () => current.current?.abort(), []);
  return useMemo(
    () => ({
      next: () => {
        current.current?.abort();
        const ctrl = new AbortController();
        current.current = ctrl;
        return ctrl.signal;
      },
      drop: () => current.current?.abort(),
    }),
    [],
  );
}
