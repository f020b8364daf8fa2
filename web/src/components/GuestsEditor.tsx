// The meeting's guests as chips, each removable, and a dialog that reads a
// pasted guest list and adds the guests it finds. Each is saved as that one
// change, which the service applies to the guests as they are stored then, so
// a guest added meanwhile in another page or by an assistant stays.
import { ClipboardPaste, X } from "lucide-react";
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { FormDialog } from "@/components/ui/form-dialog";
import { plainInputProps } from "@/components/ui/plain-input-props";
import { StatusText } from "@/components/ui/status-text";
import { useFocusLanding } from "@/hooks/useFocusLanding";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { api, tryAgainText } from "@/lib/api";
import { guestIdentity, isOwnEmail } from "@/lib/people";
import type { Guest, GuestChange } from "@/lib/types";
import { Textarea } from "@/components/ui/textarea";

export function GuestsEditor(props: {
  guests: Guest[];
  ownEmails: string[];
  // Sends one change; resolves once the meeting shows what is stored.
  save: (change: GuestChange) => Promise<void>;
}) {
  const { t } = useTranslation();
  const [removeError, setRemoveError] = useState("");
  // One removal at a time, each answered by the list as stored.
  const removal = useGuardedAction<"remove">();
  const removing = removal.busy !== null;
  const remove = (g: Guest) => {
    void removal.run(
      "remove",
      async () => {
        setRemoveError("");
        await props.save({ remove_guests: [g] });
      },
      (e) => setRemoveError(tryAgainText(e)),
    );
  };

  // The paste dialog: the text, then a preview of what was read. Any failure
  // of a step, its own code included, shows in the dialog and leaves it usable.
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const [found, setFound] = useState<Guest[] | null>(null);
  const step = useGuardedAction<"read" | "add">();
  const pending = step.busy !== null;
  const [error, setError] = useState("");
  // Back from the preview puts the focus on the text again.
  const textField = useRef<HTMLTextAreaElement>(null);
  useFocusLanding(found === null, () => textField.current);
  const reset = () => {
    setText("");
    setFound(null);
    setError("");
  };
  const submit = () => {
    const fail = (e: unknown) => setError(tryAgainText(e));
    if (found) {
      void step.run(
        "add",
        async () => {
          setError("");
          await props.save({ add_guests: found });
          setOpen(false);
          reset();
        },
        fail,
      );
      return;
    }
    void step.run(
      "read",
      async () => {
        setError("");
        const guests = await api.parseGuests(text);
        if (guests.length) setFound(guests);
        else setError(t("guests.noneFound"));
      },
      fail,
    );
  };

  return (
    <div className="space-y-2">
      {props.guests.length ? (
        <ul aria-label={t("guests.listAria")} className="flex flex-wrap gap-2">
          {props.guests.map((g) => {
            const label = g.name || g.email || "";
            return (
              <li key={guestIdentity(g)}>
                <span className="inline-flex max-w-full items-center gap-1.5 rounded-full border py-0.5 pr-0.5 pl-2 text-xs">
                  <span className="break-all">{label}</span>
                  {isOwnEmail(g.email, props.ownEmails) && (
                    <span className="text-muted-foreground">({t("guests.you")})</span>
                  )}
                  {g.name && g.email && <span className="hidden text-muted-foreground sm:inline">{g.email}</span>}
                  <Button
                    variant="ghost"
                    size="icon-xs"
                    className="size-5"
                    aria-label={t("guests.removeAria", { name: label })}
                    aria-disabled={removing}
                    onClick={() => remove(g)}
                  >
                    <X />
                  </Button>
                </span>
              </li>
            );
          })}
        </ul>
      ) : (
        <p className="text-sm text-muted-foreground">{t("guests.empty")}</p>
      )}
      <StatusText tone="error">{removeError}</StatusText>
      <Button
        variant="outline"
        size="sm"
        className="h-auto min-h-7 max-w-full py-1 text-left whitespace-normal"
        onClick={() => {
          reset();
          setOpen(true);
        }}
      >
        <ClipboardPaste />
        {t("guests.paste")}
      </Button>
      <FormDialog
        open={open}
        onOpenChange={(o) => {
          setOpen(o);
          if (!o) reset();
        }}
        title={t("guests.dialogTitle")}
        description={t("guests.dialogDesc")}
        submitLabel={found ? t("guests.add", { count: found.length }) : t("guests.read")}
        pending={pending}
        error={error}
        onSubmit={submit}
      >
        {found ? (
          <div className="space-y-2">
            <p className="font-medium">{t("guests.previewTitle", { count: found.length })}</p>
            <ul className="max-h-60 space-y-1 overflow-y-auto text-sm" data-testid="guest-preview">
              {found.map((g, i) => (
                <li key={i} className="flex flex-wrap gap-2 break-all">
                  <span>{g.name || "—"}</span>
                  <span className="text-muted-foreground">{g.email}</span>
                </li>
              ))}
            </ul>
            <p className="text-xs text-muted-foreground">{t("guests.previewHint")}</p>
            <Button variant="ghost" size="sm" disabled={pending} onClick={() => setFound(null)}>
              {t("guests.back")}
            </Button>
          </div>
        ) : (
          <>
            <label htmlFor="guest-text" className="text-sm font-medium">
              {t("guests.textLabel")}
            </label>
            <Textarea
              id="guest-text"
              ref={textField}
              rows={6}
              {...plainInputProps}
              placeholder={"Lan Nguyễn <lan@example.com>, bao@example.com"}
              value={text}
              readOnly={pending}
              onChange={(e) => setText(e.target.value)}
            />
          </>
        )}
      </FormDialog>
    </div>
  );
}
