// The services a user can choose, and the rules that turn a choice into a
// settings update. Every function here is pure.
import { translate, type MessageKey } from "@/i18n";
import type en from "@/i18n/en.json";
import { formatLocale, formatOrList } from "./format";
import type { CloudEngineId, Settings, SettingsUpdate } from "./types";

export type Module = "transcription" | "translation" | "summaries";
export type Side = "cloud" | "selfhost";
export type SetupChoice = "cloud" | "selfhost" | "custom";
export type Badge = "speakers" | "translatesItself" | "free" | "freeTier" | "freeCredit";

export const setupModules: readonly Module[] = ["transcription", "translation", "summaries"];

export interface ProviderOption {
  id: string;
  module: Module;
  side: Side;
  labelKey: MessageKey;
  descKey: MessageKey;
  badges: readonly Badge[];
  section: Module;
}

type OptionText = keyof (typeof en)["setup"]["options"];

function row(
  id: string,
  module: Module,
  side: Side,
  label: OptionText,
  desc: OptionText,
  badges: Badge[] = [],
): ProviderOption {
  return {
    id,
    module,
    side,
    labelKey: `setup.options.${label}`,
    descKey: `setup.options.${desc}`,
    badges,
    section: module,
  };
}

export const providerOptions: readonly ProviderOption[] = [
  row("soniox", "transcription", "cloud", "soniox", "sonioxDesc", ["speakers", "translatesItself"]),
  row("deepgram", "transcription", "cloud", "deepgram", "deepgramDesc", ["speakers", "freeCredit"]),
  row("elevenlabs", "transcription", "cloud", "elevenlabs", "elevenlabsDesc", ["speakers", "freeTier"]),
  row("speechmatics", "transcription", "cloud", "speechmatics", "speechmaticsDesc", ["speakers", "freeCredit"]),
  row("gladia", "transcription", "cloud", "gladia", "gladiaDesc", ["freeTier"]),
  row("whisper", "transcription", "selfhost", "whisper", "whisperDesc", ["free"]),
  row("none", "translation", "cloud", "builtIn", "builtInDesc"),
  row("google", "translation", "cloud", "google", "googleDesc", ["freeTier"]),
  row("llm", "translation", "cloud", "llm", "llmTranslateDesc"),
  row("ollama", "translation", "selfhost", "ollama", "ollamaTranslateDesc", ["free"]),
  row("parlox-cloud", "summaries", "cloud", "parloxCloud", "parloxCloudDesc", ["free"]),
  row("openai", "summaries", "cloud", "llm", "llmSummaryDesc"),
  row("ollama", "summaries", "selfhost", "ollama", "ollamaSummaryDesc", ["free"]),
];

export interface CloudEngineInfo {
  keyPage: string;
  verifiable: boolean;
  fileRate: number;
  privacyKey: MessageKey;
}

export const cloudEngineInfo: Readonly<Record<CloudEngineId, CloudEngineInfo>> = {
  soniox: {
    keyPage: "https://console.soniox.com/",
    verifiable: false,
    fileRate: 0.1,
    privacyKey: "meetingDetail.sonioxPrivacy",
  },
  deepgram: {
    keyPage: "https://console.deepgram.com/",
    verifiable: true,
    fileRate: 0.26,
    privacyKey: "meetingDetail.cloudPrivacy",
  },
  elevenlabs: {
    keyPage: "https://elevenlabs.io/app/settings/api-keys",
    verifiable: true,
    fileRate: 0.2,
    privacyKey: "meetingDetail.cloudPrivacy",
  },
  speechmatics: {
    keyPage: "https://portal.speechmatics.com/settings/api-keys",
    verifiable: true,
    fileRate: 0.75,
    privacyKey: "meetingDetail.cloudPrivacy",
  },
  gladia: {
    keyPage: "https://app.gladia.io/apikeys",
    verifiable: true,
    fileRate: 0.3,
    privacyKey: "meetingDetail.cloudPrivacy",
  },
};

export const cloudEngineIds: readonly CloudEngineId[] = ["soniox", "deepgram", "elevenlabs", "speechmatics", "gladia"];

export const googleKeyPage = "https://console.cloud.google.com/apis/credentials";

export const setupPresets: Readonly<Record<"cloud" | "selfhost", Record<Module, string>>> = {
  cloud: { transcription: "soniox", translation: "none", summaries: "parlox-cloud" },
  selfhost: { transcription: "whisper", translation: "ollama", summaries: "ollama" },
};

export const languageOptions: readonly { code: string; label: string }[] = [
  { code: "en", label: "English" },
  { code: "vi", label: "Vietnamese" },
  { code: "es", label: "Spanish" },
  { code: "fr", label: "French" },
  { code: "de", label: "German" },
  { code: "it", label: "Italian" },
  { code: "pt", label: "Portuguese" },
  { code: "nl", label: "Dutch" },
  { code: "ru", label: "Russian" },
  { code: "uk", label: "Ukrainian" },
  { code: "pl", label: "Polish" },
  { code: "tr", label: "Turkish" },
  { code: "ar", label: "Arabic" },
  { code: "fa", label: "Persian" },
  { code: "hi", label: "Hindi" },
  { code: "bn", label: "Bengali" },
  { code: "th", label: "Thai" },
  { code: "id", label: "Indonesian" },
  { code: "ms", label: "Malay" },
  { code: "zh", label: "Chinese" },
  { code: "ja", label: "Japanese" },
  { code: "ko", label: "Korean" },
];

export function isCloudEngine(id: string | null | undefined): id is CloudEngineId {
  return typeof id === "string" && Object.hasOwn(cloudEngineInfo, id);
}

export function defaultEngineOf(id: string | null | undefined): string {
  return isCloudEngine(id) ? id : "whisper";
}

export function hasEngineKey(settings: Settings | null | undefined, engine: string): boolean {
  return isCloudEngine(engine) && settings?.[`${engine}_api_key_set` as const] === true;
}

export function engineKeyPatch(engine: CloudEngineId, key: string): SettingsUpdate {
  const patch: SettingsUpdate = {};
  patch[`${engine}_api_key` as const] = key;
  return patch;
}

export function engineUsable(settings: Settings | null | undefined, engine: string): boolean {
  return !isCloudEngine(engine) || hasEngineKey(settings, engine);
}

// Cost of transcribing `seconds` of audio, in dollars with two decimals
// (halves rounded up).
export function fileCost(engine: string, seconds: number): string {
  const rate = isCloudEngine(engine) ? cloudEngineInfo[engine].fileRate : 0;
  const cents = Math.round((seconds / 3600) * rate * 100 * (1 + Number.EPSILON * 4));
  return (cents / 100).toFixed(2);
}

export function providerLabel(engine: string): string {
  const r = optionOf("transcription", engine);
  return r ? translate(r.labelKey) : engine;
}

export function privacyText(engine: string): string {
  const key = isCloudEngine(engine) ? cloudEngineInfo[engine].privacyKey : "meetingDetail.cloudPrivacy";
  return translate(key, { provider: providerLabel(engine) });
}

export function sideVisible(setup: string | null | undefined, side: Side): boolean {
  if (setup === "cloud") return side === "cloud";
  if (setup === "selfhost") return side === "selfhost";
  return true;
}

export function optionsFor(setup: string | null | undefined, module: Module): ProviderOption[] {
  return providerOptions.filter((r) => r.module === module && sideVisible(setup, r.side));
}

export function isOffered(setup: string | null | undefined, module: Module, id: string): boolean {
  return optionsFor(setup, module).some((r) => r.id === id);
}

export function optionOf(module: Module, id: string): ProviderOption | undefined {
  return providerOptions.find((r) => r.module === module && r.id === id);
}

export function engineIdsFor(setup: string | null | undefined): string[] {
  return optionsFor(setup, "transcription").map((r) => r.id);
}

export function preferredKeyedEngine(settings: Settings | null | undefined): string | undefined {
  const keyed = engineIdsFor(settings?.setup).filter((id) => isCloudEngine(id) && hasEngineKey(settings, id));
  const configured = settings?.engine;
  if (configured && keyed.includes(configured)) return configured;
  return keyed[0];
}

export function translatesItself(engine: string | null | undefined): boolean {
  return optionOf("transcription", engine ?? "")?.badges.includes("translatesItself") ?? false;
}

export function selfTranslatorsList(): string {
  const labels = providerOptions
    .filter((r) => r.module === "transcription" && r.badges.includes("translatesItself"))
    .map((r) => translate(r.labelKey));
  return formatOrList(labels);
}

export function effectiveTranslation(settings: Settings | null | undefined): string {
  if (translatesItself(settings?.engine)) return "none";
  return settings?.translate?.provider ?? "";
}

export function currentChoices(settings: Settings | null | undefined): Record<Module, string> {
  return {
    transcription: defaultEngineOf(settings?.engine),
    translation: effectiveTranslation(settings),
    summaries: settings?.summary?.provider ?? "",
  };
}

export function optionKeySet(settings: Settings | null | undefined, r: ProviderOption): boolean {
  if (r.module === "transcription") return isCloudEngine(r.id) && hasEngineKey(settings, r.id);
  if (r.module === "translation" && r.id === "google") return settings?.translate?.google_api_key_set === true;
  if ((r.module === "translation" && r.id === "llm") || (r.module === "summaries" && r.id === "openai")) {
    return settings?.llm_api_key_set === true;
  }
  return false;
}

export function choicePatch(module: Module, id: string): SettingsUpdate {
  if (module === "transcription") return { engine: id };
  if (module === "translation") return { translate: { provider: id } };
  return { summary: { provider: id } };
}

export function choiceChange(settings: Settings | null | undefined, module: Module, id: string): SettingsUpdate {
  const patch = choicePatch(module, id);
  if (module === "transcription" && translatesItself(id)) patch.translate = { provider: "none" };
  const setup = settings?.setup;
  const r = optionOf(module, id);
  if ((setup === "cloud" || setup === "selfhost") && r && r.side !== setup) patch.setup = "custom";
  return patch;
}

export function presetPatch(choice: SetupChoice): SettingsUpdate {
  if (choice === "custom") return { setup: "custom" };
  const p = setupPresets[choice];
  return {
    setup: choice,
    engine: p.transcription,
    translate: { provider: p.translation },
    summary: { provider: p.summaries },
  };
}

export function lockedReason(settings: Settings | null | undefined, module: Module, id: string): string | undefined {
  if (module !== "translation" || id === "none" || !translatesItself(settings?.engine)) return undefined;
  return translate("setup.lockedByEngineTranslation", { engine: providerLabel(settings?.engine ?? "") });
}

export function needsTranslatorText(engine: string | null | undefined): string {
  return translate("setup.status.needsTranslator", {
    engine: providerLabel(defaultEngineOf(engine)),
    translators: selfTranslatorsList(),
  });
}

export function translationNotReadyReason(
  status: { provider?: unknown; ollama_reachable?: unknown } | null | undefined,
): string {
  switch (status?.provider) {
    case "ollama":
      return translate(status.ollama_reachable ? "getStarted.modelMissing" : "getStarted.needsOllama");
    case "google":
      return translate("setup.status.addGoogleKey");
    case "llm":
      return translate("setup.status.setUpLlm");
    default:
      return translate("setup.status.notReadyFallback");
  }
}

const nameServices = new Map<string, Intl.DisplayNames | null>();

function displayNames(locale: string): Intl.DisplayNames | null {
  if (!nameServices.has(locale)) {
    let svc: Intl.DisplayNames | null = null;
    try {
      svc = new Intl.DisplayNames([locale], { type: "language", fallback: "none" });
    } catch {
      svc = null;
    }
    nameServices.set(locale, svc);
  }
  return nameServices.get(locale) ?? null;
}

export function languageName(code: string): string {
  const locale = formatLocale();
  let name: string | undefined;
  try {
    name = displayNames(locale)?.of(code);
  } catch {
    name = undefined;
  }
  if (name && name !== code) {
    const first = name.slice(0, 1).toLocaleUpperCase(locale);
    return first + name.slice(1);
  }
  return languageOptions.find((l) => l.code === code)?.label ?? code;
}

export function sortedLanguageCodes(): string[] {
  const locale = formatLocale();
  let collator: Intl.Collator;
  try {
    collator = new Intl.Collator(locale);
  } catch {
    collator = new Intl.Collator("en");
  }
  return languageOptions.map((l) => l.code).sort((a, b) => collator.compare(languageName(a), languageName(b)));
}
