import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { LlmProviderBlock } from "@/components/LlmProviderBlock";
import { ModelDownload } from "@/components/ModelDownload";
import { ProviderOptionCard, ReadinessBadge } from "@/components/ModuleCards";
import {
  ApiKeyRow,
  OptionGroup,
  SaveStatus,
  SettingsField,
  SettingsRow,
  SettingsSection,
} from "@/components/SettingsPieces";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { ExternalLink } from "@/components/ui/external-link";
import { RichText } from "@/components/ui/rich-text";
import { StatusText } from "@/components/ui/status-text";
import { useLatestRequest } from "@/hooks/useLatestRequest";
import { useModelDownloads } from "@/hooks/useModelDownloads";
import { type SettingsDocument, useConfigSaver, useSettingsDocument } from "@/hooks/useSettingsDocument";
import { addressAccepted } from "@/lib/addresses";
import { api, errorText } from "@/lib/api";
import {
  choiceChange,
  effectiveTranslation,
  googleKeyPage,
  languageName,
  lockedReason,
  needsTranslatorText,
  optionsFor,
  providerLabel,
  sortedLanguageCodes,
  translatesItself,
  translationNotReadyReason,
} from "@/lib/options";
import { usePolledResource } from "@/hooks/usePolledResource";
import type { ModelTarget, TranslationStatus } from "@/lib/types";
import { LoadState, PageFrame } from "./PageFrame";
import { NativeSelect } from "@/components/ui/native-select";
import { Input } from "@/components/ui/input";

export const ollamaDownloadPage = "https://ollama.com/download";

type Status = ReturnType<typeof usePolledResource<TranslationStatus>>;

function OllamaRows({ doc, status }: { doc: SettingsDocument; status: Status }) {
  const { t } = useTranslation();
  const hostSaver = useConfigSaver(doc);
  const liveSaver = useConfigSaver(doc);
  const batchSaver = useConfigSaver(doc);
  const tr = doc.settings?.translate ?? {};
  const host = tr.host ?? "";
  const reread = (ok: boolean) => ok && status.refresh();
  const modelRow = (target: "live" | "batch") => {
    const saver = target === "live" ? liveSaver : batchSaver;
    const key = target === "live" ? "live_model" : "batch_model";
    const stored = tr[key] ?? "";
    const id = `translate-${target}-model`;
    return (
      <SettingsRow
        id={id}
        label={t(target === "live" ? "settings.translation.liveModel" : "settings.translation.batchModel")}
        description={t(
          target === "live" ? "settings.translation.liveModelDesc" : "settings.translation.batchModelDesc",
        )}
      >
        <SettingsField
          id={id}
          stored={stored}
          enterSaves={false}
          describedBy={`${id}-desc`}
          placeholder={target === "live" ? "translategemma:4b…" : "translategemma:12b…"}
          commit={(text) => {
            // Only this model is sent: the service keeps every key left out.
            if (text && text !== stored) void saver.put({ translate: { [key]: text } }).then(reread);
            return undefined;
          }}
        />
        <SaveStatus state={saver.state} error={saver.error} />
      </SettingsRow>
    );
  };
  return (
    <>
      <SettingsRow
        id="translate-host"
        label={t("settings.translation.hostLabel")}
        description={t("settings.translation.hostDesc")}
      >
        <SettingsField
          id="translate-host"
          type="url"
          stored={host}
          enterSaves={false}
          describedBy="translate-host-desc"
          placeholder="http://127.0.0.1:11434"
          commit={(text) => {
            if (!addressAccepted(text, "ollama")) return t("settings.translation.hostError");
            if (text !== host) void hostSaver.put({ translate: { host: text } }).then(reread);
            return undefined;
          }}
        />
        <SaveStatus state={hostSaver.state} error={hostSaver.error} />
      </SettingsRow>
      {modelRow("live")}
      {modelRow("batch")}
    </>
  );
}

function OllamaStatus({ status }: { status: Status }) {
  const { t } = useTranslation();
  const { downloads, start, cancel } = useModelDownloads(() => status.refresh());
  const s = status.data?.provider === "ollama" ? status.data : undefined;
  return (
    <SettingsSection title={t("settings.translation.statusTitle")} description={t("settings.translation.statusDesc")}>
      {status.error !== undefined ? (
        <div role="alert" className="flex flex-wrap items-center gap-2 text-sm text-destructive">
          {t("settings.translation.statusCheckError", { error: status.error })}
          <Button size="sm" variant="outline" disabled={status.checking} onClick={status.refresh}>
            {t("settings.translation.checkAgain")}
          </Button>
        </div>
      ) : null}
      <SettingsRow
        id="translate-ollama"
        label={t("settings.translation.ollamaLabel")}
        description={
          s && !s.ollama_reachable ? (
            <RichText k="settings.translation.ollamaDown" href={ollamaDownloadPage} />
          ) : (
            t("settings.translation.ollamaMustRun")
          )
        }
      >
        <Badge tone={s ? (s.ollama_reachable ? "ok" : "warn") : "muted"}>
          {s
            ? s.ollama_reachable
              ? t("settings.translation.running")
              : t("settings.translation.notRunning")
            : t("settings.translation.checkingOllama")}
        </Badge>
      </SettingsRow>
      {(["live", "batch"] as const).map((target: ModelTarget & ("live" | "batch")) => {
        const model = s ? (target === "live" ? s.live_model : s.batch_model) : undefined;
        return (
          <SettingsRow
            key={target}
            id={`translate-${target}-state`}
            label={t(target === "live" ? "settings.translation.liveModel" : "settings.translation.batchModel")}
            description={<span className="font-mono break-all">{model?.name || "—"}</span>}
          >
            <div className="flex flex-col items-start gap-2">
              <Badge tone={model ? (model.installed ? "ok" : "warn") : "muted"}>
                {model
                  ? model.installed
                    ? t("settings.translation.downloaded")
                    : t("settings.translation.notDownloaded")
                  : t("settings.system.checking")}
              </Badge>
              {model && !model.installed ? (
                <ModelDownload
                  state={downloads[target]}
                  onStart={() => start(target)}
                  onCancel={() => cancel(target)}
                  progressLabel={t("settings.translation.downloadProgressAria")}
                />
              ) : null}
            </div>
          </SettingsRow>
        );
      })}
    </SettingsSection>
  );
}

function TryIt({ provider }: { provider: string }) {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const [lang, setLang] = useState("");
  const [target, setTarget] = useState<"live" | "batch">("live");
  const [errors, setErrors] = useState<{ text?: string; lang?: string }>({});
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string }>();
  const textRef = useRef<HTMLInputElement>(null);
  const langRef = useRef<HTMLSelectElement>(null);
  // A new test drops the one before (its request is aborted), and so does
  // closing the page.
  const tests = useLatestRequest();
  const submit = () => {
    const e = {
      text: text.trim() ? undefined : t("settings.translation.testTextRequired"),
      lang: lang ? undefined : t("settings.translation.testLangRequired"),
    };
    setErrors(e);
    if (e.text) return textRef.current?.focus();
    if (e.lang) return langRef.current?.focus();
    const signal = tests.next();
    setBusy(true);
    setResult(undefined);
    void api
      .testTranslation({ text, target_lang: lang, target: provider === "google" ? "live" : target }, signal)
      .then(
        (a) => ({ ok: true, text: `→ ${a.translated}` }),
        (err: unknown) => ({ ok: false, text: t("settings.translation.testErrorHint", { error: errorText(err) }) }),
      )
      .then((r) => {
        if (signal.aborted) return;
        setBusy(false);
        setResult(r);
      });
  };
  return (
    <SettingsSection title={t("settings.translation.tryTitle")} description={t("settings.translation.tryDesc")}>
      <form
        className="grid gap-3 sm:grid-cols-2"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <div className="min-w-0 sm:col-span-2">
          <label htmlFor="translate-test-text" className="text-sm font-medium">
            {t("settings.translation.testTextLabel")}
          </label>
          <Input
            ref={textRef}
            id="translate-test-text"
            autoComplete="off"
            spellCheck={false}
            autoCapitalize="off"
            placeholder={t("settings.translation.testTextPlaceholder")}
            value={text}
            aria-invalid={errors.text ? true : undefined}
            aria-describedby={errors.text ? "translate-test-text-error" : undefined}
            onChange={(e) => setText(e.target.value)}
            compact
            className="mt-1"
          />
          {errors.text ? (
            <p id="translate-test-text-error" className="mt-1 text-sm text-destructive">
              {errors.text}
            </p>
          ) : null}
        </div>
        <div className="min-w-0">
          <label htmlFor="translate-test-lang" className="text-sm font-medium">
            {t("settings.translation.testLangLabel")}
          </label>
          <NativeSelect
            ref={langRef}
            id="translate-test-lang"
            value={lang}
            aria-invalid={errors.lang ? true : undefined}
            aria-describedby={errors.lang ? "translate-test-lang-error" : undefined}
            onChange={(e) => setLang(e.target.value)}
            compact
            className="mt-1"
          >
            <option value="">{t("settings.translation.choosePlaceholder")}</option>
            {sortedLanguageCodes().map((c) => (
              <option key={c} value={c}>
                {languageName(c)}
              </option>
            ))}
          </NativeSelect>
          {errors.lang ? (
            <p id="translate-test-lang-error" className="mt-1 text-sm text-destructive">
              {errors.lang}
            </p>
          ) : null}
        </div>
        {provider !== "google" ? (
          <div className="min-w-0">
            <label htmlFor="translate-test-model" className="text-sm font-medium">
              {t("settings.translation.modelLabel")}
            </label>
            <NativeSelect
              id="translate-test-model"
              value={target}
              onChange={(e) => setTarget(e.target.value === "batch" ? "batch" : "live")}
              compact
              className="mt-1"
            >
              <option value="live">{t("settings.translation.liveModel")}</option>
              <option value="batch">{t("settings.translation.batchModel")}</option>
            </NativeSelect>
          </div>
        ) : null}
        <div className="sm:col-span-2">
          <Button type="submit" busy={busy}>
            {busy ? t("settings.translation.translating") : t("settings.translation.testButton")}
          </Button>
        </div>
      </form>
      <StatusText tone={result?.ok === false ? "error" : "muted"} className="break-words">
        {result?.text}
      </StatusText>
    </SettingsSection>
  );
}

export function TranslationPage() {
  const { t } = useTranslation();
  const doc = useSettingsDocument();
  const saver = useConfigSaver(doc);
  const keySaver = useConfigSaver(doc);
  const settings = doc.settings;
  const status = usePolledResource(api.translationStatus);
  const [testKey, setTestKey] = useState(0);
  const provider = effectiveTranslation(settings);
  const setup = settings?.setup;
  const options = optionsFor(setup, "translation");
  const selfhostAllowed = options.some((o) => o.id === "ollama");
  const onlyOllama = provider === "ollama" && options.length === 1;
  const engineSelf = translatesItself(settings?.engine);
  const current = status.data && status.data.provider === provider ? status.data : undefined;

  return (
    <PageFrame title={t("settings.nav.translation")} description={t("settings.translation.desc")}>
      <LoadState
        loading={doc.loading}
        error={doc.error !== undefined ? t("settings.translation.loadError", { error: doc.error }) : undefined}
        loadingText={t("settings.translation.loading")}
        onRetry={doc.reload}
      />
      {settings ? (
        <>
          {!onlyOllama ? (
            <SettingsSection title={t("settings.translation.providerLabel")}>
              {options.length > 1 ? (
                <OptionGroup
                  label={t("settings.translation.providerLabel")}
                  value={provider}
                  onChange={(id) => {
                    setTestKey((n) => n + 1);
                    void saver.put(choiceChange(settings, "translation", id)).then((ok) => ok && status.refresh());
                  }}
                >
                  {options.map((o) => {
                    return (
                      <ProviderOptionCard
                        key={o.id}
                        group="translation-provider"
                        option={o}
                        settings={settings}
                        reason={lockedReason(settings, "translation", o.id)}
                      />
                    );
                  })}
                </OptionGroup>
              ) : null}
              <SaveStatus state={saver.state} error={saver.error} />
              {provider === "none" ? (
                <>
                  <p className="text-sm text-muted-foreground">{t("settings.translation.builtInExplain")}</p>
                  {!engineSelf ? <p className="text-sm text-warning">{needsTranslatorText(settings.engine)}</p> : null}
                </>
              ) : null}
              {provider === "google" || provider === "llm" ? (
                <>
                  {engineSelf ? (
                    <p className="text-sm text-muted-foreground">
                      {t("settings.translation.engineTranslatesNote", { engine: providerLabel(settings.engine ?? "") })}
                    </p>
                  ) : null}
                  <div className="flex flex-wrap items-center gap-2 rounded-md border px-3 py-2 text-sm">
                    <span className="font-medium">{t("settings.summaries.statusLabel")}</span>
                    <ReadinessBadge state={current ? (current.ready ? "ready" : "not-ready") : "checking"} />
                    <span className="min-w-0 flex-1 basis-48">
                      {current
                        ? current.ready
                          ? t("settings.translation.readyDesc")
                          : translationNotReadyReason(current)
                        : status.error !== undefined
                          ? t("settings.translation.statusCheckErrorCloud", { error: status.error })
                          : t("settings.system.checking")}
                    </span>
                    <Button size="sm" variant="outline" disabled={status.checking} onClick={status.refresh}>
                      {status.checking ? t("settings.system.checking") : t("settings.translation.checkAgain")}
                    </Button>
                  </div>
                </>
              ) : null}
            </SettingsSection>
          ) : null}
          {provider === "google" ? (
            <SettingsSection title={t("setup.options.google")} description={t("settings.translation.googleDesc")}>
              <ApiKeyRow
                id="google-key"
                label={t("settings.translation.googleKeyLabel")}
                description={
                  <>
                    {t("settings.translation.googleKeyDesc")}{" "}
                    <ExternalLink href={googleKeyPage}>{t("settings.translation.googleGetKey")}</ExternalLink>
                  </>
                }
                keySet={settings.translate?.google_api_key_set === true}
                onSave={async (key) => {
                  const ok = await keySaver.put({ translate: { google_api_key: key } });
                  if (ok) status.refresh();
                  return ok;
                }}
                onCheck={(key) => api.verifyProvider("google", key)}
              />
              <p className="text-sm text-muted-foreground">{t("settings.translation.googleBilling")}</p>
            </SettingsSection>
          ) : null}
          {provider === "llm" ? (
            <SettingsSection title={t("setup.options.llm")} description={t("settings.translation.llmDesc")}>
              <p className="text-sm text-muted-foreground">{t("settings.translation.llmShared")}</p>
              <LlmProviderBlock doc={doc} idPrefix="translate-llm" onChange={status.refresh} />
            </SettingsSection>
          ) : null}
          {provider === "ollama" && selfhostAllowed ? (
            <>
              <SettingsSection
                title={options.length > 1 ? t("setup.options.ollama") : t("settings.nav.translation")}
                description={<RichText k="settings.translation.descOllama" href={ollamaDownloadPage} />}
              >
                <OllamaRows doc={doc} status={status} />
              </SettingsSection>
              <OllamaStatus status={status} />
            </>
          ) : null}
          {provider !== "none" && provider !== "" && !(provider === "ollama" && !selfhostAllowed) ? (
            <TryIt key={testKey} provider={provider} />
          ) : null}
        </>
      ) : null}
    </PageFrame>
  );
}
