import { translate } from "@/i18n";

export const sourceLabel = (s: string) => translate(`labels.source.${s}`);
export const sourceShortLabel = (s: string) => translate(`labels.sourceShort.${s}`);
export const sourceHint = () => translate("labels.sourceHint");
export const engineLabel = (id: string) => translate(`labels.engine.${id}`);
export const engineHint = (id: string) => translate(`labels.engineHint.${id}`);
