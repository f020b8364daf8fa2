import { useTranslation } from "react-i18next";
import { SaveStatus, SettingsRow } from "@/components/SettingsPieces";
import { ChoiceGroup } from "@/components/ui/choice-group";
import { Skeleton } from "@/components/ui/skeleton";
import { useConfigSaver, useSettingsDocument } from "@/hooks/useSettingsDocument";
import { setUiLanguage, type UiLanguageChoice } from "@/i18n";
import { useTheme } from "@/hooks/useTheme";
import { type ThemePref } from "@/lib/theme";
import { LoadState, PageFrame } from "./PageFrame";

function languageChoice(v: string | undefined): UiLanguageChoice {
  return v === "en" || v === "vi" ? v : "system";
}

export function AppearancePage() {
  const { t } = useTranslation();
  const theme = useTheme();
  const doc = useSettingsDocument();
  const saver = useConfigSaver(doc);
  return (
    <PageFrame title={t("settings.appearance.title")}>
      <SettingsRow
        id="theme"
        label={t("settings.appearance.themeLabel")}
        description={t("settings.appearance.themeDesc")}
      >
        <ChoiceGroup<ThemePref>
          id="theme"
          label={t("settings.appearance.themeLabel")}
          value={theme.pref}
          onChange={theme.setPref}
          options={[
            { value: "light", label: t("settings.appearance.light") },
            { value: "dark", label: t("settings.appearance.dark") },
            { value: "system", label: t("settings.appearance.system") },
          ]}
        />
      </SettingsRow>
      <SettingsRow
        id="ui-language"
        label={t("settings.appearance.languageLabel")}
        description={t("settings.appearance.languageDesc")}
      >
        {doc.settings ? (
          <>
            <ChoiceGroup<UiLanguageChoice>
              id="ui-language"
              label={t("settings.appearance.languageLabel")}
              value={languageChoice(doc.settings.ui_language)}
              onChange={(v) => {
                setUiLanguage(v);
                void saver.put({ ui_language: v });
              }}
              options={[
                { value: "system", label: t("settings.appearance.system") },
                { value: "en", label: "English" },
                { value: "vi", label: "Tiếng Việt" },
              ]}
            />
            <SaveStatus state={saver.state} error={saver.error} />
          </>
        ) : doc.error !== undefined && !doc.loading ? (
          <LoadState
            loading={false}
            error={t("settings.appearance.languageLoadError", { error: doc.error })}
            loadingText=""
            onRetry={doc.reload}
          />
        ) : (
          <Skeleton className="h-8 w-56" />
        )}
      </SettingsRow>
    </PageFrame>
  );
}
