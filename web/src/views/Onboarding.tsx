import { useTranslation } from "react-i18next";
import { api } from "@/lib/api";
import { presetPatch } from "@/lib/options";
import type { Settings } from "@/lib/types";
import { Button } from "@/components/ui/button";

export function Onboarding(props: { settings: Settings; onDone: () => void }) {
  const { t } = useTranslation();
  void props.settings;
  return (
    <div className="mx-auto max-w-2xl space-y-4 p-6">
      <h1 className="text-2xl font-semibold">{t("setup.chooser.title")}</h1>
      <p className="text-muted-foreground">{t("onboarding.desc")}</p>
      <div className="flex flex-wrap gap-2">
        {(["cloud", "selfhost", "custom"] as const).map((c) => (
          <Button
            key={c}
            variant="outline"
            onClick={() => void api.saveSettings(presetPatch(c)).then(props.onDone, () => {})}
          >
            {t(`setup.presets.${c}`)}
          </Button>
        ))}
      </div>
    </div>
  );
}
