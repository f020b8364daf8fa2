// What deleted meetings left on disk that Parlox could not remove, shown at
// the top of the meeting list until it is gone: asked for once per visit,
// and each ask tries the removal again.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "@/lib/api";
import type { Leftover } from "@/lib/types";
import { usePoll } from "@/hooks/usePoll";

export function LeftoversNotice() {
  const { t } = useTranslation();
  const [left, setLeft] = useState<Leftover[]>([]);
  usePoll((signal) => api.leftovers(signal), { onAnswer: (a) => setLeft(a.leftovers) }, null, "");
  if (left.length === 0) return null;
  return (
    <section
      aria-labelledby="leftovers-title"
      className="space-y-1 rounded-md border border-warning/60 p-3 text-sm"
      data-testid="leftovers"
    >
      <h2 id="leftovers-title" className="font-medium">
        {t("meetingList.leftoversTitle", { count: left.length })}
      </h2>
      <ul className="space-y-1">
        {left.map((l) => (
          <li key={l.path} className="break-words">
            <span className="font-mono">{l.path}</span> — {l.error}
          </li>
        ))}
      </ul>
      <p className="text-muted-foreground">{t("meetingList.leftoversHint", { count: left.length })}</p>
    </section>
  );
}
