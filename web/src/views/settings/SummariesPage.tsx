import { useTranslation } from "react-i18next";
import { PageFrame } from "./PageFrame";

export function SummariesPage() {
  const { t } = useTranslation();
  return <PageFrame title={t("settings.nav.summaries")}>{null}</PageFrame>;
}
