import { type ReactNode } from "react";
import { buttonClass } from "./button";
import { RadioGroup, RadioGroupItem } from "./radio-group";

export interface Choice<T extends string> {
  value: T;
  label: ReactNode;
  disabled?: boolean;
  reason?: string;
}

// Two or three short choices side by side, one always made. It is a radio
// group: the arrow keys move to the next choice and make it (Home and End to
// the first and the last), and only the chosen one is in the Tab order, so Tab
// leaves the group with the new choice.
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
      <RadioGroup
        id={id}
        aria-label={label}
        title={title}
        value={value}
        onValueChange={(v) => {
          if (v) onChange(v as T);
        }}
        className="inline-flex flex-wrap gap-1 rounded-md border p-0.5"
      >
        {options.map((o) => (
          <RadioGroupItem
            key={o.value}
            value={o.value}
            disabled={o.disabled}
            title={o.disabled ? o.reason : undefined}
            aria-describedby={o.disabled && o.reason ? reasonId(o.reason) : undefined}
            className={buttonClass(
              "ghost",
              "sm",
              "data-[state=checked]:bg-secondary data-[state=checked]:text-secondary-foreground",
            )}
          >
            {o.label}
          </RadioGroupItem>
        ))}
      </RadioGroup>
      {reasons.map((r) => (
        <p key={r} id={reasonId(r)} className="mt-1 text-xs text-muted-foreground">
          {r}
        </p>
      ))}
    </div>
  );
}
