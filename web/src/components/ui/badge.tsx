import type { ReactNode } from "react";
import { cn } from "./cn";

// A small outlined label.
export function Badge({ className, children }: { className?: string; children: ReactNode }) {
  return (
    <span className={cn("inline-flex max-w-full items-center rounded-full border px-2 py-0.5 text-xs", className)}>
      <span className="break-words">{children}</span>
    </span>
  );
}
