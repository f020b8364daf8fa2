import { useTranslation } from "react-i18next";
import { PageFrame } from "./PageFrame";

export function McpPage() {
  const { t } = useTranslation();
  return <PageFrame title={t("settings.nav.mcp")}>{null}</PageFrame>;
}
