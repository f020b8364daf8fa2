import { Dialog } from "radix-ui";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useReturnFocus } from "@/hooks/useReturnFocus";
import { Button } from "./button";
import { Spinner } from "./spinner";
import { StatusText } from "./status-text";

// A dialog around one small form; it cannot be dismissed while its request runs.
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
}) {
  const { t } = useTranslation();
  const returnFocus = useReturnFocus(props.open);
  return (
    <Dialog.Root
      open={props.open}
      onOpenChange={(o) => {
        if (!props.pending) props.onOpenChange(o);
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Content
          onCloseAutoFocus={returnFocus}
          className="fixed top-1/2 left-1/2 z-50 grid w-[min(28rem,calc(100vw-2rem))] grid-cols-[minmax(0,1fr)] -translate-x-1/2 -translate-y-1/2 gap-3 rounded-lg border bg-popover p-5 text-popover-foreground shadow-lg"
        >
          <Dialog.Title className="text-base font-semibold break-words">{props.title}</Dialog.Title>
          <Dialog.Description className="text-sm break-words text-muted-foreground">
            {props.description}
          </Dialog.Description>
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
              <Dialog.Close asChild>
                <Button variant="outline" disabled={props.pending}>
                  {t("common.cancel")}
                </Button>
              </Dialog.Close>
              <Button type="submit" disabled={props.pending}>
                {props.pending && <Spinner />}
                {props.submitLabel}
              </Button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
