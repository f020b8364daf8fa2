import type { ReactNode } from "react";
import { cn } from "./cn";

export type Tone = "muted" | "error" | "success" | "warning";

const tones: Record<Tone, string> = {
  muted: "text-muted-foreground",
  error: "text-destructive",
  success: "text-muted-foreground",
  warning: "text-warning",
};

function isEmpty(c: ReactNode): boolean {
  if (c === null || c === undefined || c === true || c === false || c === "") return true;
  if (Array.isArray(c)) return c.every(isEmpty);
  return false;
}

// A polite live region; empty content keeps the region in the page (screen
// reader only) so later texts are announced.
export function StatusText({
  tone = "muted",
  className,
  children,
}: {
  tone?: Tone;
  className?: string;
  children?: ReactNode;
}) {
  const empty = isEmpty(children);
  return (
    <p
      role="status"
      aria-live="polite"
      aria-atomic="true"
      className={cn(empty ? "sr-only" : "text-sm", tones[tone], className)}
    >
      {empty ? null : children}
    </p>
  );
}
