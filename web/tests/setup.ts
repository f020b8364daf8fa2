import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { startCatalogue, setUiLanguage } from "@/i18n";

// Lazy views load their modules on first use, which takes a while on a busy machine.
configure({ asyncUtilTimeout: 8000 });

startCatalogue("en");

// jsdom has no pointer capture and no scrolling into view; the select
// primitive calls both when it opens.
const proto = Element.prototype as unknown as Record<string, unknown>;
proto.hasPointerCapture ??= () => false;
proto.setPointerCapture ??= () => {};
proto.releasePointerCapture ??= () => {};
proto.scrollIntoView ??= () => {};

// jsdom has no ResizeObserver either; a radio group inside a form sizes the
// hidden inputs it keeps for the form with one.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

afterEach(() => {
  cleanup();
  setUiLanguage("en");
  window.localStorage.clear();
});
