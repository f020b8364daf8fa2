// Rules of the import dialog: which engines can read the chosen file, the
// engine in use, the title and length taken from the file.
import { translate } from "@/i18n";
import { engineLabel } from "./labels";
import { engineIdsFor, hasEngineKey, isCloudEngine, providerLabel } from "./options";
import type { Settings } from "./types";

type EngineId = Parameters<typeof engineLabel>[0];
const label = (engine: string) => engineLabel(engine as EngineId);

export const importAccept = ".wav,.mp3,.m4a,.mp4,.ogg,.webm,.flac,.aac";

export interface ChosenFile {
  name: string;
  type: string;
}

export function isWavFile(file: ChosenFile): boolean {
  return file.name.toLowerCase().endsWith(".wav") || file.type === "audio/wav";
}

// The file name less its last extension.
export function titleFromFile(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

// "12 min", "1 h 5 min": minutes rounded from the seconds.
export function durationText(seconds: number): string {
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return translate("importRecording.durationMin", { minutes });
  return translate("importRecording.durationHourMin", { hours: Math.floor(minutes / 60), minutes: minutes % 60 });
}

// The engines the import offers: those of the set-up, every engine while the
// settings are unknown.
export function importEngines(settings: Settings | null): string[] {
  return engineIdsFor(settings?.setup);
}

// Why `engine` cannot transcribe `file`, or undefined when it can. A missing
// key counts only once the settings are known.
export function engineBlock(
  engine: string,
  settings: Settings | null,
  file: ChosenFile | null,
  offered: readonly string[],
): string | undefined {
  if (settings && isCloudEngine(engine) && !hasEngineKey(settings, engine)) {
    return translate("importRecording.noKey", { engine: label(engine), provider: providerLabel(engine) });
  }
  if (engine === "whisper" && file && !isWavFile(file)) {
    const others = offered.filter((e) => e !== engine);
    const other = others.find((e) => hasEngineKey(settings, e)) ?? others[0];
    return other
      ? translate("importRecording.whisperFormat", { engine: label(other) })
      : translate("importRecording.whisperWavConvert");
  }
  return undefined;
}

// The chosen engine when it can be used, else the first usable one, else the
// chosen one when offered, else the first offered.
export function engineInUse(chosen: string, offered: readonly string[], usable: (engine: string) => boolean): string {
  if (offered.includes(chosen) && usable(chosen)) return chosen;
  return offered.find(usable) ?? (offered.includes(chosen) ? chosen : (offered[0] ?? chosen));
}
