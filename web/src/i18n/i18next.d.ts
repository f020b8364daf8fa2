// Catalogue keys are checked by the compiler: `t` and `translate` take only
// keys of the English catalogue (plural keys by their stem).
import "i18next";
import type en from "./en.json";

declare module "i18next" {
  interface CustomTypeOptions {
    defaultNS: "translation";
    resources: { translation: typeof en };
    returnNull: false;
  }
}
