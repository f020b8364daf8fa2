import { ChevronRight } from "lucide-react";
import { useId, useState, type ReactNode } from "react";
import { Button } from "./button";
import { cn } from "./cn";

// Open and closed by its own button; a caller that must open it (to show an
// error inside) passes `open` and `onOpenChange`.
export function Disclosure({
  label,
  defaultOpen = false,
  open: openProp,
  onOpenChange,
  children,
}: {
  label: ReactNode;
  defaultOpen?: boolean;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  children: ReactNode;
}) {
  const [openState, setOpenState] = useState(defaultOpen);
  const open = openProp ?? openState;
  const setOpen = (o: boolean) => {
    setOpenState(o);
    onOpenChange?.(o);
  };
  const id = useId();
  return (
    <div>
      <Button variant="ghost" aria-expanded={open} aria-controls={id} onClick={() => setOpen(!open)}>
        <ChevronRight className={cn("transition-transform", open && "rotate-90")} />
        {label}
      </Button>
      <div id={id} hidden={!open}>
        {open ? children : null}
      </div>
    </div>
  );
}
