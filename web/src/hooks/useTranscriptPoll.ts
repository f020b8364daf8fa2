// The growing transcript of a recording meeting: every line once (by `seq`),
// the cursor only moving forward, one request at a time. The lines the last
// answer says wait for their translation follow the stored ones until they
// come stored, with their translation.
import { useMemo, useRef, useState } from "react";
import { api, errorText } from "@/lib/api";
import type { Utterance } from "@/lib/types";
import { usePoll } from "./usePoll";

export const transcriptPollMs = 1500;

interface Held {
  id: string;
  lines: Utterance[];
  waiting: Utterance[];
  error: string;
}

export function useTranscriptPoll(id: string): { lines: Utterance[]; error: string } {
  const [held, setHeld] = useState<Held>({ id, lines: [], waiting: [], error: "" });
  const cursor = useRef({ id, at: -1, seen: new Set<number>() });

  usePoll(
    (signal) => {
      if (cursor.current.id !== id) cursor.current = { id, at: -1, seen: new Set() };
      return api.transcript(id, cursor.current.at, undefined, signal);
    },
    {
      onAnswer: (a) => {
        const c = cursor.current;
        if (a.cursor > c.at) c.at = a.cursor;
        const fresh = a.utterances.filter((u) => !c.seen.has(u.seq));
        fresh.forEach((u) => c.seen.add(u.seq));
        setHeld((h) => {
          const lines = h.id === id ? h.lines : [];
          const waiting = (a.waiting ?? []).filter((u) => !c.seen.has(u.seq));
          return { id, lines: fresh.length ? [...lines, ...fresh] : lines, waiting, error: "" };
        });
      },
      onError: (e) =>
        setHeld((h) => ({
          id,
          lines: h.id === id ? h.lines : [],
          waiting: h.id === id ? h.waiting : [],
          error: errorText(e),
        })),
    },
    transcriptPollMs,
    id,
  );
  const lines = useMemo(() => (held.waiting.length ? [...held.lines, ...held.waiting] : held.lines), [held]);
  return held.id === id ? { lines, error: held.error } : { lines: [], error: "" };
}
