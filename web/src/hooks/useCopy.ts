// Copies a text with the clipboard and says how that went: "copied" or
// "failed" once the clipboard answers. With `clearAfter` a success falls back
// to "idle" after that many ms; `reset` goes back to "idle" at once. A copy
// started again, a reset or closing the view drops the answer still on its
// way.
import { useCallback, useEffect, useRef, useState } from "react";
import { copyText } from "@/lib/desktop";
import { useLatestRequest } from "./useLatestRequest";

export type CopyState = "idle" | "copied" | "failed";

export function useCopy(clearAfter?: number): {
  state: CopyState;
  copy: (text: string) => void;
  reset: () => void;
} {
  const [state, setState] = useState<CopyState>("idle");
  const copies = useLatestRequest();
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = useCallback(
    (text: string) => {
      const signal = copies.next();
      copyText(text).then(
        () => {
          if (signal.aborted) return;
          setState("copied");
          clearTimeout(timer.current);
          if (clearAfter !== undefined) timer.current = setTimeout(() => setState("idle"), clearAfter);
        },
        () => {
          if (!signal.aborted) setState("failed");
        },
      );
    },
    [copies, clearAfter],
  );
  const reset = useCallback(() => {
    copies.drop();
    clearTimeout(timer.current);
    setState("idle");
  }, [copies]);
  return { state, copy, reset };
}
