// A request repeated on a timer with one request in flight: the next one is
// asked `interval` ms after the previous answer (or failure). Stopping (the
// view closes, `key` changes, `enabled` turns false) clears the timer and
// aborts the request; nothing is handed on after that.
import { useEffect, useEffectEvent } from "react";

export function usePoll<T>(
  request: (signal: AbortSignal) => Promise<T>,
  handlers: { onAnswer: (v: T) => void; onError?: (e: unknown) => void },
  interval: number,
  key: string,
  enabled = true,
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
      if (!ctrl.signal.aborted) timer = setTimeout(() => void tick(), interval);
    };
    void tick();
    return () => {
      ctrl.abort();
      clearTimeout(timer);
    };
  }, [enabled, interval, key]);
}
