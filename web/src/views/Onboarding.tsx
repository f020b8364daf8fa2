// First-run set-up: languages, the set-up choice, then the keys, the machine
// check or the custom choices, and one final settings update.
import { Check } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ModuleCards, ProviderOptionCard } from "@/components/ModuleCards";
import { ApiKeyRow, OptionCard, OptionGroup, ProfileRows, SaveStatus, SettingsRow } from "@/components/SettingsPieces";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import { ChoiceGroup } from "@/components/ui/choice-group";
import { ExternalLink } from "@/components/ui/external-link";
import { RichText } from "@/components/ui/rich-text";
import { Skeleton } from "@/components/ui/skeleton";
import { Spinner } from "@/components/ui/spinner";
import { StatusText } from "@/components/ui/status-text";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { type SettingsDocument, useConfigSaver, useSettingsDocument } from "@/hooks/useSettingsDocument";
import { currentLanguage, setUiLanguage, uiLanguageChoice, type UiLanguageChoice } from "@/i18n";
import { api, errorText } from "@/lib/api";
import { engineLabel } from "@/lib/labels";
import { sizeText } from "@/lib/models";
import {
  finalUpdate,
  languagesError,
  platformName,
  startEngine,
  startFlowRecord,
  startForm,
  startTranslator,
  turnTranslationOn,
  verdictLook,
  type LanguagesForm,
} from "@/lib/onboarding";
import {
  cloudEngineInfo,
  engineKeyPatch,
  googleKeyPage,
  hasEngineKey,
  isCloudEngine,
  languageName,
  languageOptions,
  optionOf,
  optionsFor,
  providerLabel,
  sortedLanguageCodes,
  translatesItself,
  type SetupChoice,
} from "@/lib/options";
import { readJsonObject, StorageKeys, writeJson } from "@/lib/storage";
import { type Polled, usePolledResource } from "@/hooks/usePolledResource";
import type { Machine, Settings } from "@/lib/types";
import { NativeSelect } from "@/components/ui/native-select";

type Step = 1 | 2 | 3;

function LanguagesStep({
  doc,
  form,
  setForm,
  targetRef,
}: {
  doc: SettingsDocument;
  form: LanguagesForm;
  setForm: (f: LanguagesForm) => void;
  targetRef: React.RefObject<HTMLSelectElement | null>;
}) {
  const { t } = useTranslation();
  const saver = useConfigSaver(doc);
  const [ui, setUi] = useState<UiLanguageChoice>(uiLanguageChoice());
  return (
    <div className="space-y-2">
      <SettingsRow
        id="ob-ui-language"
        label={t("onboarding.languages.appLanguage")}
        description={t("onboarding.languages.appLanguageDesc")}
      >
        <ChoiceGroup<UiLanguageChoice>
          id="ob-ui-language"
          label={t("onboarding.languages.appLanguage")}
          value={ui}
          onChange={(v) => {
            setUi(v);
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
      </SettingsRow>
      <ProfileRows id="ob-profile-name" doc={doc} />
      <SettingsRow
        id="ob-meeting-lang"
        label={t("onboarding.languages.meetingLanguage")}
        description={t("onboarding.languages.meetingLanguageDesc")}
      >
        <NativeSelect
          id="ob-meeting-lang"
          aria-describedby="ob-meeting-lang-desc"
          compact
          className="sm:w-80"
          value={form.lang || "__detect__"}
          onChange={(e) => {
            const v = e.target.value;
            setForm(v === "__detect__" ? { ...form, lang: "", twoWay: false } : { ...form, lang: v });
          }}
        >
          <option value="__detect__">{t("onboarding.languages.detect")}</option>
          {sortedLanguageCodes().map((c) => (
            <option key={c} value={c}>
              {languageName(c)}
            </option>
          ))}
        </NativeSelect>
      </SettingsRow>
      <SettingsRow
        id="ob-translate"
        label={t("onboarding.languages.translate")}
        description={t("onboarding.languages.translateDesc")}
      >
        <ChoiceGroup<"no" | "yes">
          id="ob-translate"
          label={t("onboarding.languages.translate")}
          value={form.translate ? "yes" : "no"}
          onChange={(v) =>
            setForm(v === "yes" ? turnTranslationOn(form, currentLanguage()) : { ...form, translate: false })
          }
          options={[
            { value: "no", label: t("onboarding.languages.no") },
            { value: "yes", label: t("onboarding.languages.yes") },
          ]}
        />
      </SettingsRow>
      {form.translate ? (
        <SettingsRow
          id="ob-translate-to"
          label={t("onboarding.languages.translateInto")}
          description={t("onboarding.languages.translateIntoDesc")}
        >
          <NativeSelect
            ref={targetRef}
            id="ob-translate-to"
            aria-describedby="ob-translate-to-desc ob-translate-error"
            compact
            className="sm:w-80"
            value={form.translateTo}
            onChange={(e) => setForm({ ...form, translateTo: e.target.value })}
          >
            <option value="">{t("onboarding.languages.chooseLanguage")}</option>
            {languageOptions.map((l) => (
              <option key={l.code} value={l.code}>
                {languageName(l.code)}
              </option>
            ))}
          </NativeSelect>
        </SettingsRow>
      ) : null}
      {form.translate && form.lang ? (
        <div className="flex items-start gap-2 py-2">
          <Checkbox
            id="ob-two-way"
            className="mt-1"
            checked={form.twoWay}
            aria-describedby="ob-two-way-desc"
            onChange={(e) => setForm({ ...form, twoWay: e.target.checked })}
          />
          <div>
            <label htmlFor="ob-two-way" className="text-sm font-medium">
              {t("onboarding.languages.twoWay")}
            </label>
            <p id="ob-two-way-desc" className="text-sm text-muted-foreground">
              {t("onboarding.languages.twoWayDesc")}
            </p>
          </div>
        </div>
      ) : null}
    </div>
  );
}

function CloudStep({
  doc,
  engine,
  setEngine,
  translator,
  setTranslator,
  wantsTarget,
}: {
  doc: SettingsDocument;
  engine: string;
  setEngine: (e: string) => void;
  translator: "google" | "llm";
  setTranslator: (t: "google" | "llm") => void;
  wantsTarget: boolean;
}) {
  const { t } = useTranslation();
  const keySaver = useConfigSaver(doc);
  const googleSaver = useConfigSaver(doc);
  const settings = doc.settings;
  return (
    <div className="space-y-4">
      <OptionGroup label={t("onboarding.cloud.title")} value={engine} onChange={setEngine}>
        {optionsFor("cloud", "transcription").map((o) => (
          <ProviderOptionCard key={o.id} group="ob-engine" option={o} settings={settings} />
        ))}
      </OptionGroup>
      {isCloudEngine(engine) ? (
        <ApiKeyRow
          key={engine}
          id={`ob-${engine}-key`}
          label={t("settings.transcription.keyLabel", { provider: providerLabel(engine) })}
          description={
            <>
              {t("settings.transcription.keyDesc", { engine: engineLabel(engine) })}{" "}
              <ExternalLink href={cloudEngineInfo[engine].keyPage}>
                {t("settings.transcription.getKeyLink", { provider: providerLabel(engine) })}
              </ExternalLink>
            </>
          }
          keySet={hasEngineKey(settings, engine)}
          onSave={(key) => keySaver.put(engineKeyPatch(engine, key))}
          onCheck={cloudEngineInfo[engine].verifiable ? (key) => api.verifyProvider(engine, key) : undefined}
        />
      ) : null}
      {!hasEngineKey(settings, engine) ? (
        <p className="text-sm text-muted-foreground">{t("onboarding.cloud.keyLater")}</p>
      ) : null}
      {wantsTarget && !translatesItself(engine) ? (
        <section className="space-y-2" aria-labelledby="ob-translation-title">
          <h3 id="ob-translation-title" className="text-base font-semibold">
            {t("onboarding.cloud.translationTitle")}
          </h3>
          <p className="text-sm text-muted-foreground">
            {t("onboarding.cloud.translationDesc", { engine: providerLabel(engine) })}
          </p>
          <OptionGroup
            label={t("onboarding.cloud.translationTitle")}
            value={translator}
            onChange={(v) => setTranslator(v === "llm" ? "llm" : "google")}
          >
            {(["google", "llm"] as const).map((id) => {
              const o = optionOf("translation", id);
              return o ? (
                <OptionCard
                  key={id}
                  group="ob-translator"
                  value={id}
                  title={t(o.labelKey)}
                  description={t(o.descKey)}
                  badges={o.badges.map((b) => t(`setup.badges.${b}`))}
                />
              ) : null;
            })}
          </OptionGroup>
          {translator === "google" ? (
            <ApiKeyRow
              id="ob-google-key"
              label={t("onboarding.cloud.googleKeyLabel")}
              description={<RichText k="onboarding.cloud.googleKeyDesc" href={googleKeyPage} />}
              keySet={settings?.translate?.google_api_key_set === true}
              onSave={(key) => googleSaver.put({ translate: { google_api_key: key } })}
              onCheck={(key) => api.verifyProvider("google", key)}
            />
          ) : (
            <p className="text-sm text-muted-foreground">{t("onboarding.cloud.llmLater")}</p>
          )}
        </section>
      ) : null}
      <p className="text-sm text-muted-foreground">{t("onboarding.cloud.summariesNote")}</p>
    </div>
  );
}

function SelfhostStep({ check, onUseCloud }: { check: Polled<Machine>; onUseCloud: () => void }) {
  const { t } = useTranslation();
  const m = check.data;
  const look = verdictLook(m?.selfhost ?? "");
  const unknown = t("onboarding.selfhost.unknown");
  const facts: [string, string][] = m
    ? [
        [t("onboarding.selfhost.memory"), typeof m.total_ram_gb === "number" ? sizeText(m.total_ram_gb) : unknown],
        [t("onboarding.selfhost.freeDisk"), typeof m.free_disk_gb === "number" ? sizeText(m.free_disk_gb) : unknown],
        [t("onboarding.selfhost.cpuCores"), m.cpu_cores > 0 ? String(m.cpu_cores) : unknown],
        [
          t("onboarding.selfhost.platform"),
          m.os || m.apple_silicon
            ? platformName(m.os, m.arch, m.apple_silicon, t("onboarding.selfhost.appleSilicon"))
            : unknown,
        ],
      ]
    : [];
  const reasons = (m?.selfhost_reasons ?? []).map((r) =>
    t(`onboarding.selfhost.reasons.${r as "ram_low"}`, { defaultValue: r }),
  );
  return (
    <div className="space-y-4">
      {check.error !== undefined && !m ? (
        <div role="alert" className="space-y-2 text-sm">
          <p className="text-destructive">{t("onboarding.selfhost.loadError", { error: check.error })}</p>
          <Button variant="outline" size="sm" onClick={check.refresh}>
            {t("common.tryAgain")}
          </Button>
        </div>
      ) : !m ? (
        <div className="space-y-2">
          <StatusText>{t("onboarding.selfhost.checking")}</StatusText>
          <Skeleton className="h-24" />
        </div>
      ) : (
        <div className="space-y-3">
          <div className="flex flex-wrap items-center gap-2 text-sm">
            <span className="font-medium">{t("onboarding.selfhost.verdictLabel")}</span>
            <Badge
              data-verdict={look.tone}
              tone={look.tone === "good" ? "ok" : look.tone === "warning" ? "warn" : "bad"}
              className="font-medium"
            >
              {t(look.key)}
            </Badge>
          </div>
          <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
            {facts.map(([k, v]) => (
              <div key={k} className="contents">
                <dt className="text-muted-foreground">{k}</dt>
                <dd>{v}</dd>
              </div>
            ))}
          </dl>
          {m.selfhost === "good" ? (
            reasons.length ? (
              <ul className="list-disc pl-5 text-sm">
                {reasons.map((r) => (
                  <li key={r}>{r}</li>
                ))}
              </ul>
            ) : null
          ) : (
            <div className="space-y-2 rounded-md border border-warning/50 p-3 text-sm">
              <p className="font-medium">
                {m.selfhost === "insufficient"
                  ? t("onboarding.selfhost.warnInsufficient")
                  : t("onboarding.selfhost.warnSlow")}
              </p>
              <ul className="list-disc pl-5">
                {reasons.map((r) => (
                  <li key={r}>{r}</li>
                ))}
              </ul>
              <p>{t("onboarding.selfhost.suggestCloud")}</p>
              <Button size="sm" variant="outline" onClick={onUseCloud}>
                {t("onboarding.selfhost.useCloud")}
              </Button>
            </div>
          )}
        </div>
      )}
      <section className="space-y-2" aria-labelledby="ob-needs-title">
        <h3 id="ob-needs-title" className="text-base font-semibold">
          {t("onboarding.selfhost.needsTitle")}
        </h3>
        <p className="text-sm text-muted-foreground">{t("onboarding.selfhost.needsDesc")}</p>
        <div className="grid gap-2 sm:grid-cols-2">
          {(["whisper", "ollama"] as const).map((k) => (
            <div key={k} className="rounded-md border p-3 text-sm">
              <p className="font-medium">{t(`onboarding.selfhost.${k}`)}</p>
              <p className="text-muted-foreground">{t(`onboarding.selfhost.${k}Desc`)}</p>
            </div>
          ))}
        </div>
      </section>
    </div>
  );
}

export function Onboarding(props: { settings: Settings; onDone: () => void }) {
  const { t } = useTranslation();
  const doc = useSettingsDocument(props.settings);
  const [step, setStep] = useState<Step>(1);
  const [form, setFormState] = useState<LanguagesForm>(() =>
    startForm(readJsonObject(StorageKeys.startFlow), props.settings),
  );
  const [choice, setChoice] = useState<SetupChoice>("cloud");
  const [engine, setEngine] = useState(() => startEngine(props.settings));
  const [translator, setTranslator] = useState(() => startTranslator(props.settings));
  const [error, setError] = useState<string>();
  // The two saves of the set-up, one at a time: the interface language on
  // leaving the first step, and the final choices.
  const { busy, run, alive } = useGuardedAction<"languages" | "finish">();
  // Set for good once the final choices are saved: the frame closes this
  // view, and a click that lands before it does neither saves nor finishes
  // again (the button stays busy meanwhile, and keeps the focus: after a
  // failure Enter tries again).
  const finished = useRef(false);
  const [done, setDone] = useState(false);
  const saving = busy !== null || done;
  const heading = useRef<HTMLHeadingElement>(null);
  const targetRef = useRef<HTMLSelectElement>(null);
  const firstShow = useRef(true);
  const settings = doc.settings;
  const wantsTarget = form.translate && form.translateTo !== "";

  // The machine check runs while the self-hosted step shows.
  const check = usePolledResource(api.machine, { enabled: step === 3 && choice === "selfhost" });
  const verdict = check.data?.selfhost;
  // The heading takes the focus when the step changes, and on step 3 when the
  // choice does; on step 2 the choice moves with the arrow keys through the
  // cards, and the focus stays there.
  const headingFor = step === 3 ? `3:${choice}` : String(step);
  useEffect(() => {
    if (firstShow.current) {
      firstShow.current = false;
      return;
    }
    heading.current?.focus();
  }, [headingFor]);

  const setForm = (f: LanguagesForm) => {
    setFormState(f);
    setError(undefined);
  };

  const go = (s: Step) => {
    setError(undefined);
    setStep(s);
  };

  const continueLanguages = () => {
    const problem = languagesError(form);
    if (problem) {
      setError(t(problem));
      targetRef.current?.focus();
      return;
    }
    writeJson(StorageKeys.startFlow, startFlowRecord(readJsonObject(StorageKeys.startFlow), form));
    const lang = form.lang;
    if (!lang || lang === settings?.lang) {
      go(2);
      return;
    }
    void run("languages", async () => {
      try {
        doc.answer(doc.begin(), await api.saveSettings({ lang }));
      } catch (e) {
        setError(t("onboarding.saveError", { error: errorText(e) }));
        return;
      }
      go(2);
    });
  };

  const finish = () => {
    if (finished.current) return;
    void run("finish", async () => {
      setError(undefined);
      try {
        doc.answer(doc.begin(), await api.saveSettings(finalUpdate(choice, engine, translator, wantsTarget)));
      } catch (e) {
        setError(t("onboarding.saveError", { error: errorText(e) }));
        return;
      }
      finished.current = true;
      setDone(true);
      if (alive.current) props.onDone();
    });
  };

  const stepLabels = [
    t("onboarding.steps.languages"),
    t("onboarding.steps.setup"),
    choice === "cloud"
      ? t("onboarding.steps.keys")
      : choice === "selfhost"
        ? t("onboarding.steps.check")
        : t("onboarding.steps.custom"),
  ];
  const [title, desc] =
    step === 1
      ? [t("onboarding.languages.title"), t("onboarding.languages.desc")]
      : step === 2
        ? [t("onboarding.setup.title"), t("onboarding.setup.desc")]
        : [t(`onboarding.${choice}.title`), t(`onboarding.${choice}.desc`)];
  const mainLabel =
    step < 3
      ? t("onboarding.continue")
      : choice === "cloud" && !hasEngineKey(settings, engine)
        ? t("onboarding.addKeyLater")
        : choice === "selfhost" && verdict !== undefined && verdict !== "good"
          ? t("onboarding.selfhost.confirm")
          : t("onboarding.finish");

  return (
    <div className="mx-auto max-w-3xl space-y-6 p-4 sm:p-6">
      <header>
        <h1 className="text-2xl font-semibold">{t("setup.chooser.title")}</h1>
        <p className="text-muted-foreground">{t("onboarding.desc")}</p>
      </header>
      <ol aria-label={t("onboarding.stepsLabel")} className="flex flex-wrap gap-2 text-sm">
        {stepLabels.map((label, i) => {
          const n = (i + 1) as Step;
          return (
            <li
              key={i}
              aria-current={n === step ? "step" : undefined}
              className={
                "flex items-center gap-1 rounded-full border px-3 py-1 " +
                (n === step ? "border-primary font-medium" : "text-muted-foreground")
              }
            >
              {n < step ? <Check aria-hidden className="size-3.5" /> : <span aria-hidden>{n}.</span>}
              {label}
              {n < step ? <span className="sr-only">{t("onboarding.stepDone")}</span> : null}
            </li>
          );
        })}
      </ol>
      <section aria-labelledby="ob-step-title" className="space-y-4">
        <div>
          <h2 id="ob-step-title" ref={heading} tabIndex={-1} className="text-xl font-semibold outline-none">
            {title}
          </h2>
          <p className="text-sm text-muted-foreground">{desc}</p>
        </div>
        {step === 1 && settings ? (
          <LanguagesStep doc={doc} form={form} setForm={setForm} targetRef={targetRef} />
        ) : null}
        {step === 2 ? (
          <OptionGroup
            label={t("onboarding.setup.title")}
            value={choice}
            onChange={(v) => setChoice(v === "selfhost" || v === "custom" ? v : "cloud")}
          >
            {(["cloud", "selfhost", "custom"] as const).map((c) => (
              <OptionCard
                key={c}
                group="setup-choice"
                value={c}
                title={t(`setup.presets.${c}`)}
                description={
                  t(`setup.chooser.${c}Desc`) +
                  (c === "cloud" && wantsTarget ? t("onboarding.setup.sonioxTranslates") : "")
                }
                badges={c === "cloud" ? [t("setup.chooser.recommended")] : []}
              />
            ))}
          </OptionGroup>
        ) : null}
        {step === 3 && choice === "cloud" ? (
          <CloudStep
            doc={doc}
            engine={engine}
            setEngine={setEngine}
            translator={translator}
            setTranslator={setTranslator}
            wantsTarget={wantsTarget}
          />
        ) : null}
        {step === 3 && choice === "selfhost" ? (
          <SelfhostStep check={check} onUseCloud={() => setChoice("cloud")} />
        ) : null}
        {step === 3 && choice === "custom" ? <ModuleCards doc={doc} inline /> : null}
        <div className="min-h-5">
          {error ? (
            <p id="ob-translate-error" role="alert" className="text-sm text-destructive">
              {error}
            </p>
          ) : (
            <span id="ob-translate-error" />
          )}
        </div>
      </section>
      <div className="flex flex-wrap items-center justify-between gap-2 border-t pt-4">
        {step > 1 ? (
          <Button variant="outline" disabled={saving} onClick={() => go((step - 1) as Step)}>
            {t("common.back")}
          </Button>
        ) : (
          <span />
        )}
        <Button
          variant={step === 3 && choice === "cloud" && !hasEngineKey(settings, engine) ? "outline" : "default"}
          busy={saving}
          onClick={() => {
            if (step === 1) continueLanguages();
            else if (step === 2) go(3);
            else finish();
          }}
        >
          {saving && step === 3 ? <Spinner /> : null}
          {saving && step === 3 ? t("onboarding.saving") : mainLabel}
        </Button>
      </div>
    </div>
  );
}
