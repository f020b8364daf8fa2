// Compact mode of the live view inside the desktop window: a small window kept
// on top that shows only the overlay. Entering remembers the window's size and
// position; leaving puts them back and tells the shell. A view that closes
// while compact leaves the same way, so the window never stays small and on
// top over the next page. The compact view's shortcut and tray item (the
// shell's "tray:toggle-compact") toggle it while the view takes them
// (`takesShellToggle`: the frame hands them elsewhere when the view shows a
// meeting that nothing records) and always leave it.
import { useCallback, useEffect, useEffectEvent, useRef, useState } from "react";
import { bestEffort, desktop, isDesktop, moveWindowTo, onShellEvent, windowCalls } from "@/lib/desktop";
import { reapplyWindowTheme } from "@/lib/theme";

export const compactSize = { w: 480, h: 260 } as const;

export function useCompactMode(takesShellToggle = true): {
  compact: boolean;
  available: boolean;
  toggle: () => void;
  enter: () => void;
} {
  const available = isDesktop();
  const [compact, setCompact] = useState(false);
  // What the window looked like before; set while compact.
  const saved = useRef<{ w: number; h: number; x: number; y: number } | null>(null);
  // Toggles run one at a time, in order.
  const queue = useRef<Promise<void>>(Promise.resolve());

  const enter = async () => {
    if (saved.current) return;
    const size = await windowCalls.getSize();
    const pos = await windowCalls.getPosition();
    saved.current = { ...size, ...pos };
    windowCalls.setMinSize(0, 0);
    windowCalls.setSize(compactSize.w, compactSize.h);
    windowCalls.keepOnTop(true);
    await bestEffort(desktop.setCompactMode(true));
    setCompact(true);
  };

  const leave = async () => {
    const was = saved.current;
    if (!was) return;
    saved.current = null;
    windowCalls.keepOnTop(false);
    document.documentElement.classList.remove("compact-transparent");
    await bestEffort(desktop.setCompactTransparent(false));
    reapplyWindowTheme();
    windowCalls.setSize(was.w, was.h);
    await moveWindowTo(was.x, was.y);
    windowCalls.setMinSize(0, 0);
    await bestEffort(desktop.setCompactMode(false));
    // A view that closed while compact ignores this.
    setCompact(false);
  };

  const run = (step: () => Promise<void>) => {
    // A step that fails (a window call the shell refused) does not stop the next.
    queue.current = bestEffort(queue.current.then(step));
  };

  const toggle = useCallback(() => {
    if (!isDesktop()) return;
    run(() => (saved.current ? leave() : enter()));
  }, []);

  // Goes compact unless it already is.
  const enterOnce = useCallback(() => {
    if (!isDesktop()) return;
    run(enter);
  }, []);

  const onShellToggle = useEffectEvent(() => {
    if (takesShellToggle || saved.current) toggle();
  });

  const onKey = useEffectEvent((e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && e.key.toLowerCase() === "l") {
      e.preventDefault();
      toggle();
    }
  });

  useEffect(() => {
    if (!available) return;
    const key = (e: KeyboardEvent) => onKey(e);
    // While compact, focus and visibility changes put the window back on top.
    const onTop = () => {
      if (saved.current) windowCalls.keepOnTop(true);
    };
    window.addEventListener("keydown", key);
    window.addEventListener("focus", onTop);
    document.addEventListener("visibilitychange", onTop);
    const off = onShellEvent("tray:toggle-compact", () => onShellToggle());
    return () => {
      window.removeEventListener("keydown", key);
      window.removeEventListener("focus", onTop);
      document.removeEventListener("visibilitychange", onTop);
      off();
      // Closing while compact restores the window in full.
      run(leave);
    };
  }, [available, toggle]);

  return { compact, available, toggle, enter: enterOnce };
}
