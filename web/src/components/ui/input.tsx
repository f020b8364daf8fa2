import type { ComponentProps } from "react";
import { fieldClass } from "./field-look";

// A one-line text field (also password, search, number). Free-text fields add
// `plainInputProps`; the caller sets the width where the field should not
// fill its column.
export function Input({ className, compact, ...props }: ComponentProps<"input"> & { compact?: boolean }) {
  return <input className={fieldClass(compact, className)} {...props} />;
}
