// The page's one poll: a request repeated with one request in flight, the
// next one asked `interval` ms after the previous answer (or failure); with
// `interval` null it is asked once for each `key` (a read that a view makes
// again by changing the key). The first is asked at once, or after one
// interval with `start` "later". Stopping (the view closes, `key` changes,
// `enabled` turns false) clears the timer and aborts the request; nothing is
// handed on after that.
import { useEffect, useEffectEvent } from "react";

export function usePoll<T>(
  request: (signal: AbortSignal) => Promise<T>,
  handlers: { onAnswer: (v: T) => void; onError?: (e: unknown) => void },
  interval: number | null,
  key: string,
  enabled = true,
  start: "now" | "later" = "now",
): void {
  const ask = useEffectEvent(request);
  const answer = useEffectEvent(handlers.onAnswer);
  const failure = useEffectEvent((e: unknown) => handlers.onError?.(e));
  useEffect(() => {
    if (!enabled) return;
    const ctrl = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      try {
        const v = await ask(ctrl.signal);
        if (ctrl.signal.aborted) return;
        answer(v);
      } catch (e) {
        if (ctrl.signal.aborted) return;
        failure(e);
      }
      if (!ctrl.signal.aborted && interval !== null) timer = setTimeout(() => void tick(), interval);
    };
    if (start === "now" || interval === null) void tick();
    else timer = setTimeout(() => void tick(), interval);
    return () => {
      ctrl.abort();
      clearTimeout(timer);
    };
  }, [enabled, interval, key, start]);
}
