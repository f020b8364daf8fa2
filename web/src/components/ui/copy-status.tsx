import type { CopyState } from "@/hooks/useCopy";
import { cn } from "./cn";
import { StatusText } from "./status-text";

// The line under a copy button (useCopy's state): a failure as an error line,
// a success as a quiet line, or, where the button itself then reads "Copied",
// only announced to screen readers.
export function CopyStatus({
  state,
  copied,
  failed,
  announceOnly = false,
  className,
}: {
  state: CopyState;
  copied: string;
  failed: string;
  announceOnly?: boolean;
  className?: string;
}) {
  return (
    <StatusText
      tone={state === "failed" ? "error" : "muted"}
      className={cn(className, announceOnly && state === "copied" && "sr-only")}
    >
      {state === "copied" ? copied : state === "failed" ? failed : ""}
    </StatusText>
  );
}
