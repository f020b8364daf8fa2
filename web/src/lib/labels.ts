import { translate } from "@/i18n";
import type en from "@/i18n/en.json";

type Labels = (typeof en)["labels"];

export const sourceLabel = (s: keyof Labels["source"]) => translate(`labels.source.${s}`);
export const sourceShortLabel = (s: keyof Labels["sourceShort"]) => translate(`labels.sourceShort.${s}`);
export const sourceHint = () => translate("labels.sourceHint");
export const engineLabel = (id: keyof Labels["engine"]) => translate(`labels.engine.${id}`);
export const engineHint = (id: keyof Labels["engineHint"]) => translate(`labels.engineHint.${id}`);
