import { useTranslation } from "react-i18next";
import { PageFrame } from "./PageFrame";

export function ShortcutsPage() {
  const { t } = useTranslation();
  return <PageFrame title={t("settings.nav.shortcuts")}>{null}</PageFrame>;
}
