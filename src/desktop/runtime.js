// The window runtime the desktop window injects at document start, before the
// page's modules run (what web/src/lib/desktop.ts reads): window.runtime and
// the bound object window.go.main.DesktopBridge. Every call goes to the shell
// as one message { kind, name, args } and answers with a promise; the shell's
// events arrive through __parloxEmit as JSON text.
(() => {
  "use strict";
  if (window.__parloxEmit) return;
  const channel = window.webkit.messageHandlers.parlox;
  const send = (kind, name, args) =>
    channel.postMessage({ kind, name, args: Array.from(args) }).catch((e) => {
      throw typeof e === "string" ? e : String((e && e.message) || e);
    });
  const listeners = new Map();
  Object.defineProperty(window, "__parloxEmit", {
    value: (name, payload) => {
      const args = payload === "" ? [] : [JSON.parse(payload)];
      for (const cb of Array.from(listeners.get(name) || [])) {
        try {
          cb(...args);
        } catch (e) {
          console.error(e);
        }
      }
    },
  });
  const win = (name) => (...args) => send("runtime", name, args);
  window.runtime = Object.freeze({
    WindowGetSize: win("WindowGetSize"),
    WindowGetPosition: win("WindowGetPosition"),
    WindowSetSize: win("WindowSetSize"),
    WindowSetMinSize: win("WindowSetMinSize"),
    WindowSetPosition: win("WindowSetPosition"),
    WindowSetAlwaysOnTop: win("WindowSetAlwaysOnTop"),
    WindowSetSystemDefaultTheme: win("WindowSetSystemDefaultTheme"),
    WindowSetDarkTheme: win("WindowSetDarkTheme"),
    WindowSetLightTheme: win("WindowSetLightTheme"),
    WindowSetBackgroundColour: win("WindowSetBackgroundColour"),
    BrowserOpenURL: win("BrowserOpenURL"),
    ClipboardSetText: win("ClipboardSetText"),
    EventsOn: (name, cb) => {
      if (typeof cb !== "function") return () => {};
      const set = listeners.get(name) || new Set();
      listeners.set(name, set);
      const entry = (...a) => cb(...a);
      set.add(entry);
      return () => set.delete(entry);
    },
  });
  const bridge = {};
  for (const name of __PARLOX_BRIDGE_METHODS__) {
    bridge[name] = (...args) => send("bridge", name, args);
  }
  window.go = Object.freeze({ main: Object.freeze({ DesktopBridge: Object.freeze(bridge) }) });
})();
