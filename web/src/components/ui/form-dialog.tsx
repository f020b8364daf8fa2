import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useReturnFocus } from "@/hooks/useReturnFocus";
import { Button } from "./button";
import { Dialog, DialogClose, DialogContent, DialogDescription, DialogTitle } from "./dialog";
import { Spinner } from "./spinner";
import { StatusText } from "./status-text";

// A dialog around one small form; it cannot be dismissed while its request
// runs. The submit button keeps the focus meanwhile (a field that held it keeps
// it too: the form's fields are read-only, not disabled, while it is pending),
// so after a failure Enter tries again.
export function FormDialog(props: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description: ReactNode;
  submitLabel: ReactNode;
  pending: boolean;
  error?: string;
  onSubmit: () => void;
  children: ReactNode;
  // Where the focus goes on closing when the control that opened the dialog
  // has gone meanwhile.
  landing?: () => HTMLElement | null | undefined;
}) {
  const { t } = useTranslation();
  const returnFocus = useReturnFocus(props.open, props.landing);
  return (
    <Dialog
      open={props.open}
      onOpenChange={(o) => {
        if (!props.pending) props.onOpenChange(o);
      }}
    >
      <DialogContent onCloseAutoFocus={returnFocus}>
        <DialogTitle>{props.title}</DialogTitle>
        <DialogDescription>{props.description}</DialogDescription>
        <form
          className="grid grid-cols-[minmax(0,1fr)] gap-3"
          onSubmit={(e) => {
            e.preventDefault();
            props.onSubmit();
          }}
        >
          {props.children}
          <StatusText tone="error">{props.error}</StatusText>
          <div className="flex flex-wrap justify-end gap-2">
            <DialogClose asChild>
              <Button variant="outline" disabled={props.pending}>
                {t("common.cancel")}
              </Button>
            </DialogClose>
            <Button type="submit" busy={props.pending}>
              {props.pending && <Spinner />}
              {props.submitLabel}
            </Button>
          </div>
        </form>
      </DialogContent>
    </Dialog>
  );
}
