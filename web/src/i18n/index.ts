// The message catalogue: English and Vietnamese tables of the same keys,
// served by i18next (interpolation "{{x}}", plural "_one"/"_other",
// references "$t(key)"). English is the fallback language.
import i18next, { type i18n as I18n, type ParseKeys, type PostProcessorModule } from "i18next";
import { initReactI18next } from "react-i18next";
import en from "./en.json";
import vi from "./vi.json";

// A key of the catalogue; plural keys are named by their stem.
export type MessageKey = ParseKeys;

export type UiLanguage = "en" | "vi";
export type UiLanguageChoice = "system" | "en" | "vi";

export const catalogues = { en, vi } as const;

let choice: UiLanguageChoice = "system";
let started = false;

// The language for a choice: "en"/"vi" as they are; otherwise Vietnamese when
// the first browser language that is Vietnamese exists, else English.
export function pickLanguage(c: string, preferred: readonly string[] = browserLanguages()): UiLanguage {
  if (c === "en" || c === "vi") return c;
  return preferred.some((l) => l.toLowerCase().startsWith("vi")) ? "vi" : "en";
}

export function browserLanguages(): string[] {
  if (typeof navigator === "undefined") return [];
  const languages: unknown = navigator.languages;
  if (Array.isArray(languages) && languages.length > 0) return languages.map(String);
  return navigator.language ? [navigator.language] : [];
}

export const i18n: I18n = i18next;

// A value that ends a sentence of its own ("You’re not logged in to Parlox
// Cloud.") is not given a second stop by the text around it ("Couldn’t sync:
// {{error}}. Check…"): the stop after it is dropped.
const endsSentence = /[.!?…]$/u;
const valueStops: PostProcessorModule = {
  type: "postProcessor",
  name: "valueStops",
  process(value: string, _key: string | string[], options: Record<string, unknown>): string {
    let out = value;
    for (const v of Object.values(options)) {
      if (typeof v === "string" && endsSentence.test(v)) out = out.split(`${v}.`).join(v);
    }
    return out;
  },
};

function onLanguageChanged(lng: string) {
  if (typeof document !== "undefined") document.documentElement.lang = lng;
}

// Builds the catalogue once; later calls do nothing.
export function startCatalogue(initial: UiLanguageChoice = "system"): I18n {
  if (started) return i18n;
  started = true;
  choice = initial;
  void i18n
    .use(initReactI18next)
    .use(valueStops)
    .init({
      resources: { en: { translation: en }, vi: { translation: vi } },
      lng: pickLanguage(choice),
      fallbackLng: "en",
      supportedLngs: ["en", "vi"],
      ns: ["translation"],
      defaultNS: "translation",
      interpolation: { escapeValue: false },
      postProcess: [valueStops.name],
      returnNull: false,
      initAsync: false,
      showSupportNotice: false,
    });
  onLanguageChanged(i18n.language);
  i18n.on("languageChanged", onLanguageChanged);
  if (typeof window !== "undefined") {
    window.addEventListener("languagechange", () => {
      if (choice === "system") void i18n.changeLanguage(pickLanguage("system"));
    });
  }
  return i18n;
}

// Sets the interface-language choice ("system" for any unknown value).
export function setUiLanguage(c: string | null | undefined): void {
  choice = c === "en" || c === "vi" ? c : "system";
  const lng = pickLanguage(choice);
  if (i18n.language !== lng) void i18n.changeLanguage(lng);
}

export function uiLanguageChoice(): UiLanguageChoice {
  return choice;
}

export function currentLanguage(): UiLanguage {
  return i18n.language === "vi" ? "vi" : "en";
}

// A lookup in one language: `translate`, or the `t` a component gets, which
// changes with the interface language.
export type Translate = (key: MessageKey, values?: Record<string, unknown>) => string;

// Plain lookup outside components.
export function translate(key: MessageKey, values?: Record<string, unknown>): string {
  return i18n.t(key, values as never) as unknown as string;
}
