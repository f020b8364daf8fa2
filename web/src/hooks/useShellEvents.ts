// Events of the desktop shell that the frame takes: a launch link that opens
// a meeting. Tells the shell once the page listens.
import { useEffect } from "react";
import { bestEffort, desktop, onShellEvent } from "@/lib/desktop";

export function useShellEvents(openMeetingById: (id: string) => void): void {
  useEffect(() => {
    const off = onShellEvent("app:open-meeting", (payload) => {
      if (typeof payload === "string") openMeetingById(payload);
    });
    void bestEffort(desktop.readyForEvents());
    return off;
  }, [openMeetingById]);
}
