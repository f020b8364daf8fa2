import { RadioGroup as RadioPrimitive } from "radix-ui";
import type { ComponentProps } from "react";

// A single choice among items that move focus with the arrow keys; the items
// bring their own look and show `RadioGroupIndicator` where the dot goes.
export const RadioGroup = RadioPrimitive.Root;
export const RadioGroupItem = RadioPrimitive.Item;

export function RadioGroupIndicator(props: ComponentProps<typeof RadioPrimitive.Indicator>) {
  return <RadioPrimitive.Indicator className="size-2 rounded-full bg-primary" {...props} />;
}
