import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { startCatalogue, setUiLanguage } from "@/i18n";
import { api } from "@/lib/api";
import { isDesktop } from "@/lib/desktop";
import { startTheme } from "@/lib/theme";
import { startUpdateStore } from "@/lib/update";
import { App } from "./App";

startTheme();
startCatalogue("system");
startUpdateStore();
if (isDesktop()) document.documentElement.classList.add("desktop-mica");
api.settings().then(
  (s) => setUiLanguage(typeof s?.ui_language === "string" ? s.ui_language : "system"),
  // Without the settings the page speaks the system's language.
  () => setUiLanguage("system"),
);

createRoot(document.getElementById("root") as HTMLElement).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
