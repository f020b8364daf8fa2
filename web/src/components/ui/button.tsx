import { Slot } from "radix-ui";
import type { ButtonHTMLAttributes, MouseEvent, Ref } from "react";
import { cn } from "./cn";

export type ButtonVariant = "default" | "outline" | "secondary" | "ghost" | "destructive" | "link";
export type ButtonSize = "default" | "xs" | "sm" | "lg" | "icon" | "icon-xs" | "icon-sm" | "icon-lg";

const variants: Record<ButtonVariant, string> = {
  default: "bg-primary text-primary-foreground hover:bg-primary/90",
  outline: "border border-border bg-background hover:bg-accent hover:text-accent-foreground",
  secondary: "bg-secondary text-secondary-foreground hover:bg-secondary/80",
  ghost: "hover:bg-accent hover:text-accent-foreground",
  destructive: "bg-destructive text-white hover:bg-destructive/90 dark:text-[#1e1411]",
  link: "text-primary underline-offset-4 hover:underline",
};

const sizes: Record<ButtonSize, string> = {
  default: "h-8 px-3 gap-2",
  xs: "h-6 px-2 gap-1 text-xs",
  sm: "h-7 px-2.5 gap-1.5",
  lg: "h-9 px-4 gap-2",
  icon: "size-8",
  "icon-xs": "size-6",
  "icon-sm": "size-7",
  "icon-lg": "size-9",
};

export function buttonClass(variant: ButtonVariant = "default", size: ButtonSize = "default", extra?: string) {
  return cn(
    "inline-flex shrink-0 items-center justify-center whitespace-nowrap rounded-md text-sm font-medium transition-colors",
    "focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring disabled:pointer-events-none disabled:opacity-50",
    "aria-disabled:cursor-default aria-disabled:opacity-50",
    "[&_svg]:pointer-events-none [&_svg]:size-4 [&_svg]:shrink-0",
    variants[variant],
    sizes[size],
    extra,
  );
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  // The request this button started is on its way. Unlike `disabled`, a busy
  // button keeps the keyboard's focus (a disabled one drops it to the page's
  // body, where Enter does nothing and Tab starts again from the top); it is
  // marked busy and unavailable, and a click, Enter or Space meanwhile does
  // nothing, a form's submission included. Once the request ends, Enter on it
  // tries again.
  busy?: boolean;
  // Lends the styling to its single child (for example a link).
  asChild?: boolean;
  ref?: Ref<HTMLButtonElement>;
}

export function Button({ variant, size, asChild, busy, className, type, onClick, ...props }: ButtonProps) {
  const Comp = asChild ? Slot.Root : "button";
  const inert = busy === true || props["aria-disabled"] === true || props["aria-disabled"] === "true";
  return (
    <Comp
      className={buttonClass(variant, size, className)}
      type={asChild ? undefined : (type ?? "button")}
      aria-busy={busy || undefined}
      {...props}
      aria-disabled={inert || undefined}
      onClick={(e: MouseEvent<HTMLButtonElement>) => {
        if (inert) {
          // Also keeps a submit button from submitting its form.
          e.preventDefault();
          return;
        }
        onClick?.(e);
      }}
    />
  );
}
