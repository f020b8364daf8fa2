import { useTranslation } from "react-i18next";
import { PageFrame } from "./PageFrame";

export function TranslationPage() {
  const { t } = useTranslation();
  return <PageFrame title={t("settings.nav.translation")}>{null}</PageFrame>;
}
