import { useTranslation } from "react-i18next";
import { ModuleCards } from "@/components/ModuleCards";
import { useSettingsDocument } from "@/hooks/useSettingsDocument";
import { LoadState, PageFrame } from "./PageFrame";

export function SetupPage() {
  const { t } = useTranslation();
  const doc = useSettingsDocument();
  return (
    <PageFrame title={t("settings.nav.setup")} description={t("setup.pageDesc")}>
      <LoadState loading={doc.loading} error={doc.error} loadingText={t("getStarted.checking")} onRetry={doc.reload} />
      {doc.settings ? <ModuleCards doc={doc} /> : null}
    </PageFrame>
  );
}
