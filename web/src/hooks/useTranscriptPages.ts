// The transcript of an ended meeting, read page by page from the source the
// analysis calls for: only while `wanted` (its tab is shown), once per source,
// one read at a time, and again after `retry`. A read cut short (the tab left
// meanwhile) is read again when the tab shows next.
import { useCallback, useState } from "react";
import { api, errorText } from "@/lib/api";
import type { Utterance } from "@/lib/types";
import { usePoll } from "./usePoll";

export const maxTranscriptPages = 500;

export type TranscriptState =
  { state: "loading" } | { state: "loaded"; source: string; lines: Utterance[] } | { state: "failed"; error: string };

// Reads from cursor -1 on until a page is empty or the page limit is reached.
async function readPages(id: string, source: string, signal: AbortSignal): Promise<Utterance[]> {
  const lines: Utterance[] = [];
  let cursor = -1;
  for (let page = 0; page < maxTranscriptPages; page++) {
    const a = await api.transcript(id, cursor, source, signal);
    if (a.utterances.length === 0) break;
    lines.push(...a.utterances);
    cursor = a.cursor;
  }
  return lines;
}

export function useTranscriptPages(
  id: string,
  source: string,
  wanted: boolean,
): { transcript: TranscriptState; retry: () => void } {
  const [tries, setTries] = useState(0);
  const key = `${id}#${source}#${tries}`;
  const [read, setRead] = useState<{ key: string; state: TranscriptState } | null>(null);
  const done = read?.key === key;
  usePoll(
    async (signal) => ({ key, source, lines: await readPages(id, source, signal) }),
    {
      onAnswer: (a) => setRead({ key: a.key, state: { state: "loaded", source: a.source, lines: a.lines } }),
      onError: (e) => setRead({ key, state: { state: "failed", error: errorText(e) } }),
    },
    null,
    key,
    wanted && !done,
  );
  const retry = useCallback(() => setTries((n) => n + 1), []);
  // While no read is wanted (the analysis is being read again) the last read
  // stays shown; a read that is wanted and not done shows as loading.
  const shown: TranscriptState = done || (!wanted && read) ? read.state : { state: "loading" };
  return { transcript: shown, retry };
}
