import { Dialog as DialogPrimitive } from "radix-ui";
import type { ComponentProps } from "react";
import { cn } from "./cn";

// A modal dialog centred over a dimmed page.
export const Dialog = DialogPrimitive.Root;
export const DialogClose = DialogPrimitive.Close;

export const dialogContentClass =
  "fixed top-1/2 left-1/2 z-50 grid w-[min(28rem,calc(100vw-2rem))] grid-cols-[minmax(0,1fr)] -translate-x-1/2 -translate-y-1/2 gap-3 rounded-lg border bg-popover p-5 text-popover-foreground shadow-lg";

export function DialogContent({ className, ...props }: ComponentProps<typeof DialogPrimitive.Content>) {
  return (
    <DialogPrimitive.Portal>
      <DialogPrimitive.Overlay className="fixed inset-0 z-40 bg-black/40" />
      <DialogPrimitive.Content className={cn(dialogContentClass, className)} {...props} />
    </DialogPrimitive.Portal>
  );
}

export function DialogTitle({ className, ...props }: ComponentProps<typeof DialogPrimitive.Title>) {
  return <DialogPrimitive.Title className={cn("text-base font-semibold break-words", className)} {...props} />;
}

export function DialogDescription({ className, ...props }: ComponentProps<typeof DialogPrimitive.Description>) {
  return (
    <DialogPrimitive.Description className={cn("text-sm break-words text-muted-foreground", className)} {...props} />
  );
}
