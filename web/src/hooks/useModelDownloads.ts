// Ollama model downloads with live progress, one per target. A new start of a
// target aborts its running download; leaving the page aborts them all.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorText } from "@/lib/api";
import { pullEnded, pullLine, pullStarted, type PullState } from "@/lib/models";
import type { ModelTarget } from "@/lib/types";

export type Downloads = Partial<Record<ModelTarget, PullState>>;

function isAbort(e: unknown): boolean {
  return e instanceof DOMException && e.name === "AbortError";
}

export function useModelDownloads(onFinished: (target: ModelTarget) => void) {
  const [downloads, setDownloads] = useState<Downloads>({});
  const running = useRef(new Map<ModelTarget, AbortController>());
  const finished = useRef(onFinished);
  useEffect(() => {
    finished.current = onFinished;
  });
  useEffect(() => {
    const all = running.current;
    return () => {
      all.forEach((c) => c.abort());
      all.clear();
    };
  }, []);

  const start = useCallback((target: ModelTarget) => {
    running.current.get(target)?.abort();
    const ctl = new AbortController();
    running.current.set(target, ctl);
    // Only the latest download of a target changes its state.
    const set = (f: (s: PullState) => PullState) => {
      if (running.current.get(target) !== ctl) return;
      setDownloads((d) => ({ ...d, [target]: f(d[target] ?? pullStarted()) }));
    };
    setDownloads((d) => ({ ...d, [target]: pullStarted() }));
    let ended = false;
    api
      .pullTranslationModel(
        target,
        (line) => {
          if (ended) return;
          if (line !== null && typeof line === "object" && typeof (line as { error?: unknown }).error === "string")
            ended = true;
          set((s) => pullLine(s, line));
        },
        ctl.signal,
      )
      .then(
        () => set((s) => pullEnded(s)),
        (e: unknown) =>
          set(() =>
            isAbort(e) || ctl.signal.aborted
              ? { running: false, statusKey: "updateBanner.downloadCancelled" }
              : { running: false, error: errorText(e) },
          ),
      )
      .finally(() => {
        if (running.current.get(target) !== ctl) return;
        running.current.delete(target);
        if (!ctl.signal.aborted) finished.current(target);
      });
  }, []);

  const cancel = useCallback((target: ModelTarget) => {
    running.current.get(target)?.abort();
  }, []);

  const clear = useCallback((target: ModelTarget) => {
    running.current.get(target)?.abort();
    running.current.delete(target);
    setDownloads((d) => ({ ...d, [target]: undefined }));
  }, []);

  return { downloads, start, cancel, clear };
}
