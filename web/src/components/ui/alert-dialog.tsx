import { AlertDialog as AlertPrimitive } from "radix-ui";
import type { ComponentProps, RefObject } from "react";
import { cn } from "./cn";
import { dialogContentClass } from "./dialog";

// A modal question: it is not closed by a click outside.
export const AlertDialog = AlertPrimitive.Root;

// The answer that leaves the question unanswered; the dialog opens with the
// focus on it.
export function AlertDialogCancel(props: ComponentProps<typeof AlertPrimitive.Cancel>) {
  return <AlertPrimitive.Cancel data-alert-cancel="" {...props} />;
}

const tabbable =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// The focus goes inside when the dialog opens, and Tab stays inside until it
// closes: on `initialFocus` when given, else on the Cancel button, else on the
// first control (a dialog without a Cancel, such as one with a single
// acknowledging button, would otherwise leave the focus behind it, where Tab
// and Enter reach the page the dialog covers).
export function AlertDialogContent({
  className,
  initialFocus,
  onOpenAutoFocus,
  ...props
}: ComponentProps<typeof AlertPrimitive.Content> & { initialFocus?: RefObject<HTMLElement | null> }) {
  return (
    <AlertPrimitive.Portal>
      <AlertPrimitive.Overlay className="fixed inset-0 z-40 bg-black/40" />
      <AlertPrimitive.Content
        className={cn(dialogContentClass, className)}
        onOpenAutoFocus={(e) => {
          onOpenAutoFocus?.(e);
          if (e.defaultPrevented) return;
          const content = e.currentTarget instanceof HTMLElement ? e.currentTarget : null;
          e.preventDefault();
          const target =
            initialFocus?.current ??
            content?.querySelector<HTMLElement>("[data-alert-cancel]") ??
            content?.querySelector<HTMLElement>(tabbable) ??
            content;
          target?.focus({ preventScroll: true });
        }}
        {...props}
      />
    </AlertPrimitive.Portal>
  );
}

export function AlertDialogTitle({ className, ...props }: ComponentProps<typeof AlertPrimitive.Title>) {
  return <AlertPrimitive.Title className={cn("text-base font-semibold break-words", className)} {...props} />;
}

export function AlertDialogDescription({ className, ...props }: ComponentProps<typeof AlertPrimitive.Description>) {
  return (
    <AlertPrimitive.Description className={cn("text-sm break-words text-muted-foreground", className)} {...props} />
  );
}
