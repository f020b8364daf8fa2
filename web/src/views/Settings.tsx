import { useTranslation } from "react-i18next";
import { setUiLanguage, uiLanguageChoice } from "@/i18n";
import { api } from "@/lib/api";
import { useTheme, type ThemePref } from "@/lib/theme";
import { SettingsRow, SettingsSection } from "@/components/SettingsPieces";
import { ChoiceGroup } from "@/components/ui/choice-group";
import { useState } from "react";

export function Settings(props: { section?: string }) {
  const { t } = useTranslation();
  const theme = useTheme();
  const [lang, setLang] = useState(uiLanguageChoice());
  return (
    <div className="mx-auto max-w-3xl space-y-6 p-6">
      <h1 className="text-2xl font-semibold">{t("settings.nav.title")}</h1>
      {props.section ? <p className="sr-only">{props.section}</p> : null}
      <SettingsSection title={t("settings.appearance.title")}>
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
          <ChoiceGroup<"system" | "en" | "vi">
            id="ui-language"
            label={t("settings.appearance.languageLabel")}
            value={lang}
            onChange={(v) => {
              setLang(v);
              setUiLanguage(v);
              void api.saveSettings({ ui_language: v }).catch(() => {});
            }}
            options={[
              { value: "system", label: t("settings.appearance.system") },
              { value: "en", label: "English" },
              { value: "vi", label: "Tiếng Việt" },
            ]}
          />
        </SettingsRow>
      </SettingsSection>
    </div>
  );
}
