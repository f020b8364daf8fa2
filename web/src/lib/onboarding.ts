// The rules of the first-run set-up: its start values, the check of the
// languages step and the final settings update. Every function here is pure.
import type { MessageKey } from "@/i18n";
import { choiceChange, isCloudEngine, presetPatch, setupPresets, translatesItself, type SetupChoice } from "./options";
import type { Settings, SettingsUpdate } from "./types";

export interface LanguagesForm {
  lang: string;
  translate: boolean;
  translateTo: string;
  twoWay: boolean;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

// The form from the start-flow record, falling back to the settings.
export function startForm(
  record: Record<string, unknown> | null,
  settings: Settings | null | undefined,
): LanguagesForm {
  const lang = text(record?.lang) || settings?.lang || "";
  const translateTo = text(record?.translateTo);
  return { lang, translate: translateTo !== "", translateTo, twoWay: record?.twoWay === true && lang !== "" };
}

export function startEngine(settings: Settings | null | undefined): string {
  return isCloudEngine(settings?.engine) ? (settings?.engine ?? "") : setupPresets.cloud.transcription;
}

export function startTranslator(settings: Settings | null | undefined): "google" | "llm" {
  return settings?.translate?.provider === "llm" ? "llm" : "google";
}

// Turning translation on without a target proposes the interface language
// when it differs from the meeting language.
export function turnTranslationOn(form: LanguagesForm, uiLanguage: string): LanguagesForm {
  const translateTo = form.translateTo || (uiLanguage !== form.lang ? uiLanguage : "");
  return { ...form, translate: true, translateTo };
}

export function languagesError(form: LanguagesForm): MessageKey | undefined {
  if (!form.translate) return undefined;
  if (!form.translateTo) return "onboarding.languages.needTarget";
  if (form.translateTo === form.lang) return "onboarding.languages.sameLanguage";
  return undefined;
}

// The start-flow record after the languages step, other fields kept.
export function startFlowRecord(record: Record<string, unknown> | null, form: LanguagesForm): Record<string, unknown> {
  const translateTo = form.translate ? form.translateTo : "";
  return {
    ...(record ?? {}),
    lang: form.lang,
    translateTo,
    twoWay: form.twoWay && translateTo !== "" && form.lang !== "",
  };
}

export function finalUpdate(
  choice: SetupChoice,
  engine: string,
  translator: "google" | "llm",
  wantsTarget: boolean,
): SettingsUpdate {
  if (choice === "custom") return { setup: "custom" };
  if (choice === "selfhost") return presetPatch("selfhost");
  const patch: SettingsUpdate = {
    ...presetPatch("cloud"),
    ...choiceChange({ setup: "cloud" }, "transcription", engine),
  };
  if (wantsTarget && !translatesItself(engine)) patch.translate = { provider: translator };
  return patch;
}

export function platformName(os: string, arch: string, appleSilicon: boolean, appleLabel: string): string {
  if (appleSilicon) return appleLabel;
  const names: Record<string, string> = { darwin: "macOS", windows: "Windows", linux: "Linux" };
  return `${Object.hasOwn(names, os) ? names[os] : os} ${arch}`.trim();
}

// How the machine check's verdict shows: "good" tinted, "slow" in warning
// colours, anything else destructive; a verdict the catalogue has no text for
// reads as unknown.
export function verdictLook(verdict: string): { key: MessageKey; tone: "good" | "warning" | "destructive" } {
  if (verdict === "good") return { key: "onboarding.selfhost.verdict.good", tone: "good" };
  if (verdict === "slow") return { key: "onboarding.selfhost.verdict.slow", tone: "warning" };
  if (verdict === "insufficient") return { key: "onboarding.selfhost.verdict.insufficient", tone: "destructive" };
  return { key: "onboarding.selfhost.unknown", tone: "destructive" };
}
