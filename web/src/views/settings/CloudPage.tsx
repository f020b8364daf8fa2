import { useTranslation } from "react-i18next";
import { PageFrame } from "./PageFrame";

export function CloudPage() {
  const { t } = useTranslation();
  return <PageFrame title={t("settings.nav.cloudSync")}>{null}</PageFrame>;
}
