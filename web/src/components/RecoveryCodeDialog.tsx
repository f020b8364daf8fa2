// The dialog that shows a new recovery code of the cloud account (after a
// sign-up, a recovery or a password reset) until the user says it is kept.
import { useTranslation } from "react-i18next";
import { useCopy } from "@/hooks/useCopy";
import { AlertDialog, AlertDialogContent, AlertDialogDescription, AlertDialogTitle } from "./ui/alert-dialog";
import { Button } from "./ui/button";
import { CopyStatus } from "./ui/copy-status";

export function RecoveryCodeDialog({
  code,
  notice,
  onAcknowledged,
}: {
  code: string | null;
  notice?: string;
  onAcknowledged: () => void;
}) {
  const { t } = useTranslation();
  const copy = useCopy();
  return (
    <AlertDialog open={code !== null}>
      <AlertDialogContent onEscapeKeyDown={(e) => e.preventDefault()} className="w-[min(30rem,calc(100vw-2rem))]">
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
