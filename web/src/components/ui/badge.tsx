import type { ReactNode } from "react";
import { cn } from "./cn";

// A small outlined label. A tone colours it by what it says (done, a warning,
// or a quiet fact); without one it takes the colour of the text around it.
export function Badge({
  className,
  tone,
  children,
}: {
  className?: string;
  tone?: "muted" | "ok" | "warn";
  children: ReactNode;
}) {
  return (
    <span
      className={cn(
        "inline-flex max-w-full items-center gap-1 rounded-full border px-2 py-0.5 text-xs break-words",
        tone === "ok" && "border-primary/40 text-foreground",
        tone === "warn" && "border-warning/50 text-warning",
        tone === "muted" && "text-muted-foreground",
        className,
      )}
    >
      {children}
    </span>
  );
}
