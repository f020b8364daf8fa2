import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { startCatalogue, setUiLanguage } from "@/i18n";

startCatalogue("en");

afterEach(() => {
  cleanup();
  setUiLanguage("en");
  window.localStorage.clear();
});
