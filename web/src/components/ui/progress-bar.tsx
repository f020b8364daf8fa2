import { Progress } from "radix-ui";

// A thin bar for a value from 0 to 100; values outside are clamped.
export function ProgressBar({ value, label }: { value: number; label?: string }) {
  const v = Math.max(0, Math.min(100, value));
  return (
    <Progress.Root value={v} aria-label={label} className="relative h-1.5 w-full overflow-hidden rounded-full bg-muted">
      <Progress.Indicator className="h-full bg-primary transition-[width]" style={{ width: `${v}%` }} />
    </Progress.Root>
  );
}
