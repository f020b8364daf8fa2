import type { ComponentProps } from "react";
import { fieldClass } from "./field-look";

// A text field of several lines, in the look of `Input`.
export function Textarea({ className, ...props }: ComponentProps<"textarea">) {
  return <textarea className={fieldClass(false, ["h-auto py-2", className])} {...props} />;
}
