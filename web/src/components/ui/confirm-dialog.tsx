import { type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useReturnFocus } from "@/hooks/useReturnFocus";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogTitle,
} from "./alert-dialog";
import { Button } from "./button";
import { Spinner } from "./spinner";
import { StatusText } from "./status-text";

// A question that needs an answer before the page goes on; it cannot be
// dismissed while its action runs, and its confirm button keeps the focus
// meanwhile, so after a failure Enter tries again.
export function ConfirmDialog(props: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  confirmLabel: ReactNode;
  cancelLabel?: ReactNode;
  destructive?: boolean;
  pending?: boolean;
  error?: string;
  onConfirm: () => void;
}) {
  const { t } = useTranslation();
  const returnFocus = useReturnFocus(props.open);
  return (
    <AlertDialog
      open={props.open}
      onOpenChange={(o) => {
        if (props.pending && !o) return;
        props.onOpenChange(o);
      }}
    >
      <AlertDialogContent onCloseAutoFocus={returnFocus}>
        <AlertDialogTitle>{props.title}</AlertDialogTitle>
        {props.description ? (
          <AlertDialogDescription>{props.description}</AlertDialogDescription>
        ) : (
          <AlertDialogDescription className="sr-only" />
        )}
        <StatusText tone="error">{props.error}</StatusText>
        <div className="flex flex-wrap justify-end gap-2">
          <AlertDialogCancel asChild>
            <Button variant="outline" disabled={props.pending}>
              {props.cancelLabel ?? t("common.cancel")}
            </Button>
          </AlertDialogCancel>
          <Button
            variant={props.destructive ? "destructive" : "default"}
            busy={props.pending}
            onClick={(e) => {
              e.preventDefault();
              props.onConfirm();
            }}
          >
            {props.pending ? <Spinner /> : null}
            {props.confirmLabel}
          </Button>
        </div>
      </AlertDialogContent>
    </AlertDialog>
  );
}
