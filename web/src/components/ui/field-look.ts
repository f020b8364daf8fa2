import type { ClassValue } from "clsx";
import { cn } from "./cn";

// The look shared by text fields and native selects: one border, background,
// focus ring and disabled state; `compact` is the lower height of settings rows
// and popovers.
export function fieldClass(compact = false, extra?: ClassValue): string {
  return cn(
    "w-full min-w-0 rounded-md border bg-background text-sm focus-visible:outline-2 focus-visible:outline-ring disabled:opacity-50",
    compact ? "h-8 px-2" : "h-9 px-3",
    extra,
  );
}
