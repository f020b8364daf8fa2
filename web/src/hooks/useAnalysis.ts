// The analysis of a meeting, read when the page opens and again on `reload`
// (after a summary, an improve or a retry); the flows request `replace`s it
// with its answer. Status 404 means there is none yet.
import { useCallback, useState } from "react";
import { api, ApiError, errorText } from "@/lib/api";
import type { AnalysisAnswer } from "@/lib/types";
import { usePoll } from "./usePoll";

export type AnalysisState =
  | { state: "loading" }
  | { state: "none" }
  | { state: "loaded"; answer: AnalysisAnswer }
  | { state: "failed"; error: string };

export function useAnalysis(id: string): {
  analysis: AnalysisState;
  reload: () => void;
  replace: (answer: AnalysisAnswer) => void;
} {
  const [analysis, setAnalysis] = useState<AnalysisState>({ state: "loading" });
  const [loads, setLoads] = useState(0);
  usePoll(
    (signal) => api.analysis(id, signal),
    {
      onAnswer: (answer) => setAnalysis({ state: "loaded", answer }),
      onError: (e) =>
        setAnalysis(
          e instanceof ApiError && e.status === 404 ? { state: "none" } : { state: "failed", error: errorText(e) },
        ),
    },
    null,
    `${id}#${loads}`,
  );
  const reload = useCallback(() => {
    setAnalysis({ state: "loading" });
    setLoads((n) => n + 1);
  }, []);
  const replace = useCallback((answer: AnalysisAnswer) => setAnalysis({ state: "loaded", answer }), []);
  return { analysis, reload, replace };
}
