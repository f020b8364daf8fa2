import { AlertDialog } from "radix-ui";
import { type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useReturnFocus } from "@/hooks/useReturnFocus";
import { Button } from "./button";
import { Spinner } from "./spinner";
import { StatusText } from "./status-text";

// A question that needs an answer before the page goes on; it cannot be
// dismissed while its action runs.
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
    <AlertDialog.Root
      open={props.open}
      onOpenChange={(o) => {
        if (props.pending && !o) return;
        props.onOpenChange(o);
      }}
    >
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <AlertDialog.Content
          onCloseAutoFocus={returnFocus}
          className="fixed top-1/2 left-1/2 z-50 grid w-[min(28rem,calc(100vw-2rem))] grid-cols-[minmax(0,1fr)] -translate-x-1/2 -translate-y-1/2 gap-3 rounded-lg border bg-popover p-5 text-popover-foreground shadow-lg"
        >
          <AlertDialog.Title className="text-base font-semibold break-words">{props.title}</AlertDialog.Title>
          {props.description ? (
            <AlertDialog.Description className="text-sm break-words text-muted-foreground">
              {props.description}
            </AlertDialog.Description>
          ) : (
            <AlertDialog.Description className="sr-only" />
          )}
          <StatusText tone="error">{props.error}</StatusText>
          <div className="flex flex-wrap justify-end gap-2">
            <AlertDialog.Cancel asChild>
              <Button variant="outline" disabled={props.pending}>
                {props.cancelLabel ?? t("common.cancel")}
              </Button>
            </AlertDialog.Cancel>
            <Button
              variant={props.destructive ? "destructive" : "default"}
              disabled={props.pending}
              onClick={(e) => {
                e.preventDefault();
                props.onConfirm();
              }}
            >
              {props.pending ? <Spinner /> : null}
              {props.confirmLabel}
            </Button>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
