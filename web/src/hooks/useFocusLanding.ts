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

// The heading of the view the page shows: each view's h1 takes `viewHeading`
// as its ref (with tabIndex -1). A view that replaces another may still be
// loading when the focus is lost; the lost focus then waits for its heading.
let shownHeading: HTMLElement | null = null;
let awaitingHeading = false;

export function viewHeading(el: HTMLElement | null) {
  if (!el) return;
  shownHeading = el;
  if (awaitingHeading) {
    awaitingHeading = false;
    landFocus(el);
  }
}

// In the frame: after each render in which `view` changed, a lost focus (the
// control that held it went with the view before: a meeting opened from the
// list, a meeting ended, a meeting deleted) lands on the new view's heading, at
// once or as soon as the view shows it.
export function useViewLanding(view: string) {
  const last = useRef(view);
  useEffect(() => {
    const before = last.current;
    last.current = view;
    if (before === view) return;
    awaitingHeading = false;
    if (!focusLost()) return;
    if (shownHeading?.isConnected) landFocus(shownHeading);
    else awaitingHeading = true;
  });
}
