// A note typed in the live view and not added before the meeting ended (in
// the tray, by a shortcut, in another window, by an assistant): the meeting's
// page shows the text, which can still be changed, and adds it to the meeting
// or lets it go.
import { useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { plainInputProps } from "@/components/ui/plain-input-props";
import { Spinner } from "@/components/ui/spinner";
import { StatusText } from "@/components/ui/status-text";
import { Textarea } from "@/components/ui/textarea";
import type { MeetingHandle } from "@/hooks/useMeeting";
import { useLatestRequest } from "@/hooks/useLatestRequest";
import { api, errorText } from "@/lib/api";
import { dropUnsentNote, keepUnsentNote, subscribeUnsentNotes, unsentNote } from "@/lib/unsentNotes";

export function UnsentNote({ id, meeting }: { id: string; meeting: MeetingHandle }) {
  const { t } = useTranslation();
  const kept = useSyncExternalStore(subscribeUnsentNotes, () => unsentNote(id));
  // The text as shown and changed here (null: nothing offered); it goes on
  // being kept as it changes, and the offer stays while it is being edited.
  const [text, setText] = useState<string | null>(kept || null);
  const [shownFrom, setShownFrom] = useState(kept);
  if (kept !== shownFrom) {
    setShownFrom(kept);
    if (kept && kept !== text) setText(kept);
  }
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState("");
  const [added, setAdded] = useState(false);
  const adds = useLatestRequest();

  const add = () => {
    const note = (text ?? "").trim();
    if (!note || adding) return;
    setAdding(true);
    setError("");
    const signal = adds.next();
    meeting
      .update(async () => {
        await api.addNote(id, note);
        // Added: the page no longer offers it, whether or not it is still open.
        dropUnsentNote(id, note);
        return api.meeting(id);
      })
      .then(
        () => {
          if (signal.aborted) return;
          setAdding(false);
          setText(null);
          setAdded(true);
        },
        (e: unknown) => {
          if (signal.aborted) return;
          setAdding(false);
          setError(t("liveMeeting.noteError", { error: errorText(e) }));
        },
      );
  };

  if (text === null) {
    return <StatusText tone="success">{added ? t("liveMeeting.unsentNote.added") : ""}</StatusText>;
  }
  return (
    <section
      aria-labelledby="unsent-note-title"
      className="space-y-2 rounded-md border border-warning/60 bg-warning/5 p-4"
      data-testid="unsent-note"
    >
      <h2 id="unsent-note-title" className="text-sm font-semibold">
        {t("liveMeeting.unsentNote.title")}
      </h2>
      <label htmlFor="unsent-note-text" className="sr-only">
        {t("liveMeeting.unsentNote.label")}
      </label>
      <Textarea
        id="unsent-note-text"
        rows={2}
        {...plainInputProps}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          keepUnsentNote(id, e.target.value);
        }}
        className="resize-y"
      />
      <div className="flex flex-wrap gap-2">
        <Button size="sm" busy={adding} aria-disabled={!text.trim()} onClick={add}>
          {adding && <Spinner />}
          {adding ? t("liveMeeting.adding") : t("liveMeeting.unsentNote.add")}
        </Button>
        <Button
          variant="ghost"
          size="sm"
          disabled={adding}
          onClick={() => {
            dropUnsentNote(id);
            setText(null);
          }}
        >
          {t("liveMeeting.unsentNote.discard")}
        </Button>
      </div>
      <StatusText tone="error">{error}</StatusText>
    </section>
  );
}
