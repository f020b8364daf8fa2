import type { ComponentProps } from "react";
import { fieldClass } from "./field-look";

// The browser's own select in the look of `Input`, for plain lists of texts.
// Options that need icons use `Select`.
export function NativeSelect({ className, compact, ...props }: ComponentProps<"select"> & { compact?: boolean }) {
  return <select className={fieldClass(compact, ["px-2", className])} {...props} />;
}
