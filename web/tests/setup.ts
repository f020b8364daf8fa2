import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { startCatalogue, setUiLanguage } from "@/i18n";

// Lazy views load their modules on first use, which takes a while on a busy machine.
configure({ asyncUtilTimeout: 8000 });

startCatalogue("en");

afterEach(() => {
  cleanup();
  setUiLanguage("en");
  window.localStorage.clear();
});
