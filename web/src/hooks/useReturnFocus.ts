// A dialog or popover opened from a control that is not its own trigger gives
// the focus back, when it closes, to what held it when it opened, as it would
// to its trigger; when that control has gone meanwhile (the dialog's action
// replaced it), to `landing`, the control the view names. The returned handler
// goes to the content's onCloseAutoFocus.
import { useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { landFocus } from "./useFocusLanding";

export function useReturnFocus(open: boolean, landing?: () => HTMLElement | null | undefined): (event: Event) => void {
  const opener = useRef<HTMLElement | null>(null);
  const latestLanding = useRef(landing);
  useEffect(() => {
    latestLanding.current = landing;
  });
  // Before the content's own focus moves (in its effects).
  useLayoutEffect(() => {
    if (open) opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  }, [open]);
  return useCallback((event: Event) => {
    event.preventDefault();
    const el = opener.current;
    opener.current = null;
    if (el?.isConnected) el.focus();
    else landFocus(latestLanding.current?.());
  }, []);
}
