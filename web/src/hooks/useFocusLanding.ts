// Where the keyboard's focus goes when the control holding it goes away: a
// form that closes or gives way to another, a view that replaces another. The
// browser drops such a focus to the page's body (a dialog keeps it on its own
// frame), where Enter does nothing and Tab starts again from the top; this
// puts it on the control the view names instead. A focus the user has put on
// another control stays where it is.
import { useEffect, useRef } from "react";

// The focus is on no control: on the page's body, or on the frame of a dialog,
// where a dialog puts a focus whose control was removed.
export function focusLost(): boolean {
  const el = document.activeElement;
  if (!el || el === document.body) return true;
  const role = el.getAttribute("role");
  return role === "dialog" || role === "alertdialog";
}

// Puts a lost focus on the target.
export function landFocus(target: HTMLElement | null | undefined) {
  if (target && focusLost()) target.focus();
}

// After each render in which `key` changed, a lost focus lands on `target()`;
// not on the first render, nor when `key` was undefined before (what is still
// loading has held no focus to lose).
export function useFocusLanding(key: unknown, target: () => HTMLElement | null | undefined) {
  const last = useRef(key);
  useEffect(() => {
    const before = last.current;
    last.current = key;
    if (before !== undefined && !Object.is(before, key)) landFocus(target());
  });
}
