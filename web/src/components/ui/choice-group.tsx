import { ToggleGroup } from "radix-ui";
import { type ReactNode } from "react";
import { buttonClass } from "./button";

export interface Choice<T extends string> {
  value: T;
  label: ReactNode;
  disabled?: boolean;
  reason?: string;
}

export function ChoiceGroup<T extends string>({
  id,
  label,
  value,
  options,
  onChange,
  title,
}: {
  id: string;
  label: string;
  value: T;
  options: readonly Choice<T>[];
  onChange: (v: T) => void;
  title?: string;
}) {
  const reasons = [...new Set(options.filter((o) => o.disabled && o.reason).map((o) => o.reason as string))];
  const reasonId = (r: string) => `${id}-reason-${reasons.indexOf(r)}`;
  return (
    <div>
      <ToggleGroup.Root
        id={id}
        type="single"
        aria-label={label}
        title={title}
        value={value}
        onValueChange={(v) => {
          if (v) onChange(v as T);
        }}
        className="inline-flex flex-wrap gap-1 rounded-md border p-0.5"
      >
        {options.map((o) => (
          <ToggleGroup.Item
            key={o.value}
            value={o.value}
            disabled={o.disabled}
            title={o.disabled ? o.reason : undefined}
            aria-describedby={o.disabled && o.reason ? reasonId(o.reason) : undefined}
            className={buttonClass(
              "ghost",
              "sm",
              "data-[state=on]:bg-secondary data-[state=on]:text-secondary-foreground",
            )}
          >
            {o.label}
          </ToggleGroup.Item>
        ))}
      </ToggleGroup.Root>
      {reasons.map((r) => (
        <p key={r} id={reasonId(r)} className="mt-1 text-xs text-muted-foreground">
          {r}
        </p>
      ))}
    </div>
  );
}
