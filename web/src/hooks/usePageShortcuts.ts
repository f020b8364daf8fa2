// Page shortcuts: Ctrl/Cmd+N starts a meeting, Ctrl/Cmd+, opens settings.
import { useEffect, useEffectEvent } from "react";

export function usePageShortcuts(actions: { startMeeting: () => void; openSettings: () => void }): void {
  const onKey = useEffectEvent((e: KeyboardEvent) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
    if (e.key === "n" || e.key === "N") {
      e.preventDefault();
      actions.startMeeting();
    } else if (e.key === ",") {
      e.preventDefault();
      actions.openSettings();
    }
  });
  useEffect(() => {
    const listener = (e: KeyboardEvent) => onKey(e);
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, []);
}
