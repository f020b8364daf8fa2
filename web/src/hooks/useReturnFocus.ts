// A dialog or popover opened from a control that is not its own trigger gives
// the focus back, when it closes, to what held it when it opened, as it would
// to its trigger. The returned handler goes to the content's onCloseAutoFocus.
import { useCallback, useLayoutEffect, useRef } from "react";

export function useReturnFocus(open: boolean): (event: Event) => void {
  const opener = useRef<HTMLElement | null>(null);
  // Before the content's own focus moves (in its effects).
  useLayoutEffect(() => {
    if (open) opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  }, [open]);
  return useCallback((event: Event) => {
    event.preventDefault();
    const el = opener.current;
    opener.current = null;
    if (el?.isConnected) el.focus();
  }, []);
}
