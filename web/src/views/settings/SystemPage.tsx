import { useTranslation } from "react-i18next";
import { PageFrame } from "./PageFrame";

export function SystemPage() {
  const { t } = useTranslation();
  return <PageFrame title={t("settings.nav.system")}>{null}</PageFrame>;
}
