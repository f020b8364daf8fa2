// Requests for one thing, of which only the latest counts: `next()` aborts the
// request before (its answer is no longer wanted) and gives the signal of the
// new one; closing the view aborts the last. A handler checks
// `signal.aborted` before it applies an answer or a failure.
import { useCallback, useEffect, useRef } from "react";

export function useLatestRequest(): () => AbortSignal {
  const current = useRef<AbortController | null>(null);
  useEffect(() => () => current.current?.abort(), []);
  return useCallback(() => {
    current.current?.abort();
    const ctrl = new AbortController();
    current.current = ctrl;
    return ctrl.signal;
  }, []);
}
