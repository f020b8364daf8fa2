// The three modules of the set-up (transcription, translation, summaries):
// one radio group of option cards each, with a readiness row under it. Used
// by the Setup settings page and, inline, by the first-run set-up.
import { AudioLines, Languages, NotebookPen } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useConfigSaver, type ConfigSaver, type SettingsDocument } from "@/hooks/useSettingsDocument";
import {
  choiceChange,
  currentChoices,
  lockedReason,
  optionKeySet,
  optionsFor,
  presetPatch,
  setupModules,
  type Module,
  type ProviderOption,
  type SetupChoice,
} from "@/lib/options";
import { navigate } from "@/lib/router";
import { summaryReadiness, transcriptionReadiness, translationReadiness, type ReadinessRow } from "@/lib/settingsRules";
import { useSetupStatuses } from "@/hooks/useSetupStatuses";
import type { Settings } from "@/lib/types";
import { CloudConsentDialog } from "./CloudConsentDialog";
import { OptionCard, OptionGroup, SaveStatus, SettingsRow } from "./SettingsPieces";
import { Badge } from "./ui/badge";
import { Button } from "./ui/button";
import { ChoiceGroup } from "./ui/choice-group";

const icons = { transcription: AudioLines, translation: Languages, summaries: NotebookPen } as const;

export function ReadinessBadge({ state }: { state: ReadinessRow["state"] }) {
  const { t } = useTranslation();
  const text = state === "checking" ? t("getStarted.checking") : t(`getStarted.${state}`);
  return <Badge tone={state === "ready" ? "ok" : state === "not-ready" ? "warn" : "muted"}>{text}</Badge>;
}

// The card of one provider option: its label, description and badges, with
// "Key added" when its key is stored, disabled with a reason when locked.
export function ProviderOptionCard({
  group,
  option,
  settings,
  reason,
}: {
  group: string;
  option: ProviderOption;
  settings: Settings | null;
  reason?: string;
}) {
  const { t } = useTranslation();
  return (
    <OptionCard
      group={group}
      value={option.id}
      title={t(option.labelKey)}
      description={t(option.descKey)}
      badges={[
        ...option.badges.map((b) => t(`setup.badges.${b}`)),
        ...(optionKeySet(settings, option) ? [t("setup.badges.keyAdded")] : []),
      ]}
      disabled={reason !== undefined}
      reason={reason}
    />
  );
}

export function ModuleCards({ doc, inline }: { doc: SettingsDocument; inline?: boolean }) {
  const { t } = useTranslation();
  const settings = doc.settings;
  const choices = currentChoices(settings);
  const statuses = useSetupStatuses(choices.translation !== "none");
  const presetSaver = useConfigSaver(doc);
  const savers: Record<Module, ConfigSaver> = {
    transcription: useConfigSaver(doc),
    translation: useConfigSaver(doc),
    summaries: useConfigSaver(doc),
  };
  const [consentOpen, setConsentOpen] = useState(false);
  if (!settings) return null;
  const setup = settings.setup;
  const preset: SetupChoice = setup === "cloud" || setup === "selfhost" ? setup : "custom";

  const rows: Record<Module, ReadinessRow> = {
    transcription: transcriptionReadiness(settings, choices.transcription, statuses.stt.data),
    translation: translationReadiness(settings, choices.translation, statuses.translation.data),
    summaries: summaryReadiness(choices.summaries, statuses.summary.data),
  };

  return (
    <div className="space-y-6">
      {!inline ? (
        <div>
          <SettingsRow id="setup-preset" label={t("setup.presetLabel")} description={t(`setup.presetDesc.${preset}`)}>
            <ChoiceGroup<SetupChoice>
              id="setup-preset"
              label={t("setup.presetLabel")}
              value={preset}
              onChange={(v) => {
                if (v === preset) return;
                void presetSaver.put(presetPatch(v)).then((ok) => ok && statuses.refresh());
              }}
              options={(["cloud", "selfhost", "custom"] as const).map((v) => ({
                value: v,
                label: t(`setup.presets.${v}`),
              }))}
            />
          </SettingsRow>
          <SaveStatus state={presetSaver.state} error={presetSaver.error} />
        </div>
      ) : null}
      {setupModules.map((module) => {
        const Icon = icons[module];
        const row = rows[module];
        const saver = savers[module];
        const titleId = `setup-${module}-title`;
        return (
          <section key={module} aria-labelledby={titleId} className="space-y-3">
            <div className="flex items-start gap-2">
              <Icon aria-hidden className="mt-0.5 size-5 shrink-0 text-muted-foreground" />
              <div className="min-w-0">
                <h2 id={titleId} className="text-base font-semibold">
                  {t(`settings.nav.${module}`)}
                </h2>
                <p id={`${titleId}-desc`} className="text-sm text-muted-foreground">
                  {t(`setup.modules.${module}Desc`)}
                </p>
              </div>
            </div>
            <OptionGroup
              label={t(`settings.nav.${module}`)}
              describedBy={`${titleId}-desc`}
              value={choices[module]}
              onChange={(id) => {
                void saver.put(choiceChange(settings, module, id)).then((ok) => ok && statuses.refresh());
              }}
            >
              {optionsFor(setup, module).map((o) => {
                return (
                  <ProviderOptionCard
                    key={o.id}
                    group={`setup-${module}`}
                    option={o}
                    settings={settings}
                    reason={lockedReason(settings, module, o.id)}
                  />
                );
              })}
            </OptionGroup>
            <SaveStatus state={saver.state} error={saver.error} />
            <div
              className="flex flex-wrap items-center gap-2 rounded-md border px-3 py-2 text-sm"
              data-readiness={module}
            >
              <ReadinessBadge state={row.state} />
              {row.text ? <span className="min-w-0 flex-1 basis-48">{row.text}</span> : <span className="flex-1" />}
              {!inline && row.action ? (
                <Button
                  size="sm"
                  variant="outline"
                  onClick={() => {
                    const a = row.action;
                    if (a?.kind === "section") navigate({ name: "settings", section: a.section });
                    else setConsentOpen(true);
                  }}
                >
                  {t(row.action.labelKey)}
                </Button>
              ) : null}
            </div>
          </section>
        );
      })}
      <CloudConsentDialog
        open={consentOpen}
        onOpenChange={setConsentOpen}
        onAccepted={(saved) => {
          doc.answer(doc.begin(), saved);
          statuses.summary.refresh();
        }}
      />
    </div>
  );
}
