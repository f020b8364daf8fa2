import type { ComponentProps } from "react";
import { cn } from "./cn";

export type BadgeTone = "muted" | "ok" | "warn" | "bad";

// A small outlined label, the one look of every badge and chip of the page. A
// tone colours and tints it by what it says (done or ready, a warning, a
// failure or something running, or a quiet fact); without one it takes the
// colour of the text around it.
export function Badge({ className, tone, ...props }: ComponentProps<"span"> & { tone?: BadgeTone }) {
  return (
    <span
      className={cn(
        "inline-flex max-w-full items-center gap-1 rounded-full border px-2 py-0.5 text-xs break-words",
        tone === "ok" && "border-primary/40 bg-primary/10 text-foreground",
        tone === "warn" && "border-warning/50 bg-warning/10 text-warning",
        tone === "bad" && "border-destructive/50 bg-destructive/10 text-destructive",
        tone === "muted" && "text-muted-foreground",
        className,
      )}
      {...props}
    />
  );
}
