import { RadioGroup as RadioPrimitive } from "radix-ui";
import type { ComponentProps, KeyboardEvent } from "react";

// A single choice among items that move focus with the arrow keys and make the
// choice they move to; the items bring their own look and show
// `RadioGroupIndicator` where the dot goes. Home and End choose the first and
// the last choice that can be made, as the arrows do, so the group's one Tab
// stop stays on the choice that is made.
export function RadioGroup({ onKeyDownCapture, ...props }: ComponentProps<typeof RadioPrimitive.Root>) {
  return (
    <RadioPrimitive.Root
      {...props}
      onKeyDownCapture={(e: KeyboardEvent<HTMLDivElement>) => {
        onKeyDownCapture?.(e);
        if (e.defaultPrevented || (e.key !== "Home" && e.key !== "End")) return;
        const items = [...e.currentTarget.querySelectorAll<HTMLButtonElement>('[role="radio"]:not(:disabled)')];
        const target = e.key === "Home" ? items[0] : items.at(-1);
        if (!target) return;
        // Before the group's own handling, which would move the focus only.
        e.preventDefault();
        target.focus();
        if (target.getAttribute("aria-checked") !== "true") target.click();
      }}
    />
  );
}

export const RadioGroupItem = RadioPrimitive.Item;

export function RadioGroupIndicator(props: ComponentProps<typeof RadioPrimitive.Indicator>) {
  return <RadioPrimitive.Indicator className="size-2 rounded-full bg-primary" {...props} />;
}
