// The dialog that shows a new recovery code of the cloud account (after a
// sign-up, a recovery or a password reset) until the user says it is kept.
// It opens with the focus on that one acknowledging button and holds it there
// (Tab stays inside) until it closes.
import { useRef } from "react";
import { useTranslation } from "react-i18next";
import { useCopy } from "@/hooks/useCopy";
import { focusLost, landFocus } from "@/hooks/useFocusLanding";
import { AlertDialog, AlertDialogContent, AlertDialogDescription, AlertDialogTitle } from "./ui/alert-dialog";
import { Button } from "./ui/button";
import { CopyStatus } from "./ui/copy-status";

export function RecoveryCodeDialog({
  code,
  notice,
  onAcknowledged,
  landing,
}: {
  code: string | null;
  notice?: string;
  onAcknowledged: () => void;
  // Where the focus goes on closing when what held it before has gone (the
  // form that asked for the code gave way to another view meanwhile).
  landing?: () => HTMLElement | null | undefined;
}) {
  const { t } = useTranslation();
  const copy = useCopy();
  const acknowledge = useRef<HTMLButtonElement>(null);
  // What held the focus as the dialog opened: it gets it back on closing.
  const opener = useRef<HTMLElement | null>(null);
  return (
    <AlertDialog open={code !== null}>
      <AlertDialogContent
        initialFocus={acknowledge}
        onOpenAutoFocus={() => {
          opener.current = focusLost() ? null : (document.activeElement as HTMLElement);
        }}
        onEscapeKeyDown={(e) => e.preventDefault()}
        onCloseAutoFocus={(e) => {
          e.preventDefault();
          const el = opener.current;
          opener.current = null;
          if (el?.isConnected) el.focus();
          landFocus(landing?.());
        }}
        className="w-[min(30rem,calc(100vw-2rem))]"
      >
        <AlertDialogTitle>{t("recoveryCode.title")}</AlertDialogTitle>
        <AlertDialogDescription>{t("recoveryCode.description")}</AlertDialogDescription>
        {notice ? <p className="text-sm break-words text-warning">{notice}</p> : null}
        <p
          data-testid="recovery-code"
          className="rounded-md border bg-muted p-3 text-center font-mono text-lg break-all select-all"
        >
          {code}
        </p>
        <CopyStatus state={copy.state} copied={t("recoveryCode.copied")} failed={t("recoveryCode.copyFailed")} />
        <div className="flex flex-wrap justify-end gap-2">
          <Button
            variant="outline"
            onClick={() => {
              if (code !== null) copy.copy(code);
            }}
          >
            {t("recoveryCode.copyCode")}
          </Button>
          <Button
            ref={acknowledge}
            onClick={() => {
              copy.reset();
              onAcknowledged();
            }}
          >
            {t("recoveryCode.acked")}
          </Button>
        </div>
      </AlertDialogContent>
    </AlertDialog>
  );
}
