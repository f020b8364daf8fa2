// Finding a meeting's process flows: one search at a time, its answer
// replacing the analysis, the number found for the announcement and the
// error of a failed search. It belongs to the page, not to the Flows tab, so
// a search goes on while another tab is shown.
import { useRef, useState } from "react";
import { api } from "@/lib/api";
import { flowsErrorText, offersSummarySettings } from "@/lib/meetingDetail";
import type { AnalysisAnswer } from "@/lib/types";
import { useLatestRequest } from "./useLatestRequest";
import type { ActionError } from "./useMeetingSummary";

export interface FlowsFinder {
  finding: boolean;
  found: number | null;
  error: ActionError | null;
  find: () => void;
}

export function useFlowsFinder(id: string, onFound: (answer: AnalysisAnswer) => void): FlowsFinder {
  const [finding, setFinding] = useState(false);
  const running = useRef(false);
  // The answer is dropped once the page has closed.
  const finds = useLatestRequest();
  const [error, setError] = useState<ActionError | null>(null);
  const [found, setFound] = useState<number | null>(null);
  const find = () => {
    if (running.current) return;
    running.current = true;
    setFinding(true);
    setError(null);
    setFound(null);
    const signal = finds.next();
    api.findFlows(id).then(
      (answer) => {
        running.current = false;
        if (signal.aborted) return;
        setFinding(false);
        onFound(answer);
        setFound(answer.analysis.flows?.length ?? 0);
      },
      (e: unknown) => {
        running.current = false;
        if (signal.aborted) return;
        setFinding(false);
        setError({ text: flowsErrorText(e), settings: offersSummarySettings(e) });
      },
    );
  };
  return { finding, found, error, find };
}
