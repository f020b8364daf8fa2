// What the library holds that the user must see to, shown at the top of the
// meeting list until it is gone: what deleted meetings left on disk that
// Parlox could not remove, meetings whose file cannot be read, and meeting
// folders whose meeting.md is gone while their transcript or recording stay
// (both left out of the list). Asked for once per visit; each ask tries the
// removal again and reads the meetings again.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "@/lib/api";
import type { Leftover } from "@/lib/types";
import type { MessageKey } from "@/i18n";
import { usePoll } from "@/hooks/usePoll";

export function LeftoversNotice() {
  const [left, setLeft] = useState<Leftover[]>([]);
  usePoll((signal) => api.leftovers(signal), { onAnswer: (a) => setLeft(a.leftovers) }, null, "");
  const unreadable = left.filter((l) => l.kind === "unreadable");
  const noDocument = left.filter((l) => l.kind === "no_document");
  const deleted = left.filter((l) => l.kind === undefined);
  return (
    <>
      <LeftoverGroup
        items={unreadable}
        id="unreadable-title"
        testId="unreadable-meetings"
        title="meetingList.unreadableTitle"
        hint="meetingList.unreadableHint"
      />
      <LeftoverGroup
        items={noDocument}
        id="no-document-title"
        testId="meetings-without-document"
        title="meetingList.noDocumentTitle"
        hint="meetingList.noDocumentHint"
      />
      <LeftoverGroup
        items={deleted}
        id="leftovers-title"
        testId="leftovers"
        title="meetingList.leftoversTitle"
        hint="meetingList.leftoversHint"
      />
    </>
  );
}

function LeftoverGroup({
  items,
  id,
  testId,
  title,
  hint,
}: {
  items: Leftover[];
  id: string;
  testId: string;
  title: MessageKey;
  hint: MessageKey;
}) {
  const { t } = useTranslation();
  if (items.length === 0) return null;
  return (
    <section
      aria-labelledby={id}
      className="space-y-1 rounded-md border border-warning/60 p-3 text-sm"
      data-testid={testId}
    >
      <h2 id={id} className="font-medium">
        {t(title, { count: items.length })}
      </h2>
      <ul className="space-y-1">
        {items.map((l) => (
          <li key={l.path} className="break-words">
            <span className="font-mono">{l.path}</span> — {l.error}
          </li>
        ))}
      </ul>
      <p className="text-muted-foreground">{t(hint, { count: items.length })}</p>
    </section>
  );
}
