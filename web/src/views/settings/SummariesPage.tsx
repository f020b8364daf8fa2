import { useState } from "react";
import { useTranslation } from "react-i18next";
import { CloudConsentDialog } from "@/components/CloudConsentDialog";
import { LlmProviderBlock } from "@/components/LlmProviderBlock";
import { ModelDownload } from "@/components/ModelDownload";
import { OptionCard, OptionGroup, SaveStatus, SettingsField, SettingsSection } from "@/components/SettingsPieces";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { RichText } from "@/components/ui/rich-text";
import { StatusText } from "@/components/ui/status-text";
import { useModelDownloads } from "@/hooks/useModelDownloads";
import { type SettingsDocument, useConfigSaver, useSettingsDocument } from "@/hooks/useSettingsDocument";
import { api } from "@/lib/api";
import { formatDateTime } from "@/lib/format";
import {
  diskShortfall,
  downloadSize,
  presetFits,
  recommendedPreset,
  sizeText,
  summaryPresetOf,
  summaryPresets,
} from "@/lib/models";
import { choiceChange, isOffered } from "@/lib/options";
import { navigate } from "@/lib/router";
import { useChangeAnnouncement } from "@/hooks/useChangeAnnouncement";
import { usePolledResource } from "@/hooks/usePolledResource";
import type { SummaryStatus, TranslationStatus } from "@/lib/types";
import { LoadState, PageFrame } from "./PageFrame";
import { ollamaDownloadPage } from "./TranslationPage";

type StepState = "done" | "todo" | "checking";

function Step({
  number,
  title,
  state,
  children,
}: {
  number: number;
  title: string;
  state: StepState;
  children: React.ReactNode;
}) {
  const { t } = useTranslation();
  return (
    <li className="space-y-2 rounded-md border p-3">
      <div className="flex flex-wrap items-center gap-2">
        <h3 className="text-sm font-semibold">
          <span className="sr-only">{t("settings.summaries.stepAria", { number })}</span>
          <span aria-hidden>{number}. </span>
          {title}
        </h3>
        <Badge tone={state === "done" ? "ok" : state === "todo" ? "warn" : "muted"}>
          {state === "done"
            ? t("settings.summaries.doneBadge")
            : state === "todo"
              ? t("settings.summaries.todoBadge")
              : t("settings.system.checking")}
        </Badge>
      </div>
      <div className="space-y-2 text-sm">{children}</div>
    </li>
  );
}

function OllamaSteps({
  doc,
  status,
  translation,
  refresh,
}: {
  doc: SettingsDocument;
  status: SummaryStatus | undefined;
  translation: TranslationStatus | undefined;
  refresh: () => void;
}) {
  const { t } = useTranslation();
  const saver = useConfigSaver(doc);
  const { downloads, start, cancel, clear } = useModelDownloads(refresh);
  const stored = doc.settings?.summary?.ollama_model ?? "";
  const storedPreset = summaryPresetOf(stored);
  const [custom, setCustom] = useState(!storedPreset);
  const choice = custom ? "custom" : (storedPreset?.model ?? "custom");
  const ram = status?.system?.total_ram_gb;
  const disk = status?.system?.free_disk_gb;
  const recommended = recommendedPreset(ram);
  const reachable = status?.ollama.reachable;
  const installed = status?.ollama.installed;
  const model = status?.ollama.model || stored;
  const size = downloadSize(model);

  const specs = [
    ...(typeof ram === "number" ? [t("settings.summaries.computerRam", { memory: Math.round(ram) })] : []),
    ...(typeof disk === "number" ? [t("settings.summaries.computerDisk", { size: sizeText(disk) })] : []),
  ];
  // Models already on this computer for translation, other than this one.
  const others =
    translation?.provider === "ollama"
      ? [
          ...new Set(
            [translation.live_model, translation.batch_model]
              .filter((m) => m.installed && m.name && m.name !== model)
              .map((m) => m.name),
          ),
        ]
      : [];
  const othersSize = others.reduce((sum, m) => sum + (downloadSize(m) ?? 0), 0);

  const choose = (v: string) => {
    if (v === "custom") {
      setCustom(true);
      return;
    }
    setCustom(false);
    if (v === stored) return;
    clear("summary");
    void saver.put({ summary: { ollama_model: v } }).then((ok) => ok && refresh());
  };

  return (
    <SettingsSection title={t("settings.summaries.ollamaTitle")} description={t("settings.summaries.ollamaDesc")}>
      <ol className="space-y-3">
        <Step
          number={1}
          title={t("settings.summaries.step1Title")}
          state={reachable === undefined ? "checking" : reachable ? "done" : "todo"}
        >
          {reachable ? (
            <p>{t("settings.summaries.step1Done")}</p>
          ) : (
            <>
              <p>
                <RichText k="settings.summaries.step1Download" href={ollamaDownloadPage} />
              </p>
              {reachable === false ? <p>{t("settings.summaries.step1OpenOnce")}</p> : null}
            </>
          )}
        </Step>
        <Step
          number={2}
          title={t("settings.summaries.step2Title")}
          state={installed === undefined ? "checking" : installed ? "done" : "todo"}
        >
          <fieldset className="space-y-2">
            <legend className="font-medium">{t("settings.summaries.modelLegend")}</legend>
            <p className="text-muted-foreground">
              {t("settings.summaries.modelHelp")}
              {specs.length ? " " + t("settings.summaries.thisComputer", { specs: specs.join(", ") }) : null}
            </p>
            {typeof ram === "number" && !recommended ? (
              <p className="text-warning">{t("settings.summaries.lowMemoryWarning")}</p>
            ) : null}
            <OptionGroup label={t("settings.summaries.modelLegend")} value={choice} onChange={choose}>
              {summaryPresets.map((p) => {
                const known = typeof ram === "number";
                const psize = downloadSize(p.model);
                return (
                  <OptionCard
                    key={p.model}
                    group="summary-model"
                    value={p.model}
                    title={`${t(known ? p.plainKey : p.labelKey)} · ${p.model}`}
                    description={
                      <>
                        {psize !== undefined
                          ? t("settings.summaries.downloadSize", { size: sizeText(psize) }) + " "
                          : null}
                        {t(p.needKey)}
                      </>
                    }
                    extra={
                      known && !presetFits(p, ram) ? (
                        <span className="text-warning">
                          {t("settings.summaries.presetTooBig", { memory: Math.round(ram) })}
                        </span>
                      ) : undefined
                    }
                    badges={recommended?.model === p.model ? [t("settings.summaries.recommendedHere")] : []}
                  />
                );
              })}
              <OptionCard
                group="summary-model"
                value="custom"
                title={t("settings.summaries.customModelTitle")}
                description={t("settings.summaries.customModelDesc")}
              />
            </OptionGroup>
            {choice === "custom" ? (
              <div className="space-y-1">
                <label htmlFor="summary-model-name" className="font-medium">
                  {t("settings.summaries.modelNameLabel")}
                </label>
                <SettingsField
                  id="summary-model-name"
                  stored={storedPreset ? "" : stored}
                  placeholder="qwen3.5:9b…"
                  commit={(text) => {
                    if (!text) return t("settings.summaries.customModelRequired");
                    if (text !== stored) {
                      clear("summary");
                      void saver.put({ summary: { ollama_model: text } }).then((ok) => ok && refresh());
                    }
                    return undefined;
                  }}
                />
              </div>
            ) : null}
            <SaveStatus state={saver.state} error={saver.error} />
          </fieldset>
          <p className="text-muted-foreground">
            {t("settings.summaries.separateFromTranslation")}
            {others.length
              ? t("settings.summaries.alreadyForTranslation") +
                " " +
                others
                  .map((m) => (downloadSize(m) !== undefined ? `${m} (${sizeText(downloadSize(m) ?? 0)})` : m))
                  .join(", ") +
                "."
              : null}
            {size !== undefined && othersSize > 0
              ? " " + t("settings.summaries.totalDiskUse", { size: sizeText(size + othersSize) })
              : null}
          </p>
          <p>
            <span className="font-medium">{t("settings.summaries.selectedLabel")}</span>{" "}
            <span className="font-mono break-all">{model}</span>
            {size !== undefined ? ` · ${sizeText(size)}` : null}
            {installed ? ` · ${t("settings.translation.downloaded")}` : null}
            {reachable === false ? ` · ${t("settings.summaries.finishStep1First")}` : null}
          </p>
          {status && !installed ? (
            <ModelDownload
              state={downloads.summary}
              disabled={!reachable}
              onStart={() => start("summary")}
              onCancel={() => cancel("summary")}
              progressLabel={t("settings.summaries.downloadProgressAria")}
            />
          ) : null}
          {status && !installed && diskShortfall(size, disk) && size !== undefined && disk !== undefined ? (
            <p className="text-warning">
              {t("settings.summaries.diskShortfall", { size: sizeText(size), free: sizeText(disk) })}
            </p>
          ) : null}
        </Step>
        <Step
          number={3}
          title={t("getStarted.ready")}
          state={status === undefined ? "checking" : status.ready ? "done" : "todo"}
        >
          <p>
            {status?.ready
              ? t("settings.summaries.step3Done")
              : reachable && installed && status?.reason
                ? status.reason
                : t("settings.summaries.step3Waiting")}
          </p>
        </Step>
      </ol>
    </SettingsSection>
  );
}

function CloudRows({ status }: { status: SummaryStatus | undefined }) {
  const { t } = useTranslation();
  const cloud = status?.cloud;
  return (
    <SettingsSection title={t("settings.summaries.cloudTitle")} description={t("settings.summaries.cloudDesc")}>
      <p className="rounded-md border border-primary/30 bg-accent p-3 text-sm">
        {t("settings.summaries.cloudPrivacy")} {t("settings.summaries.staysEncrypted")}
      </p>
      <div className="flex flex-wrap items-center justify-between gap-2 py-2 text-sm">
        <span className="font-medium">{t("settings.summaries.cloudAccountLabel")}</span>
        <span className="flex flex-wrap items-center gap-2">
          {!cloud ? (
            t("settings.system.checking")
          ) : cloud.logged_in ? (
            <>
              {t("settings.summaries.youreLoggedIn")} <Badge tone="ok">{t("settings.cloudSync.loggedIn")}</Badge>
            </>
          ) : (
            <>
              {t("settings.summaries.cloudAccountLogin")}
              <Button size="sm" variant="outline" onClick={() => navigate({ name: "settings", section: "cloud" })}>
                {t("settings.summaries.openCloudSync")}
              </Button>
            </>
          )}
        </span>
      </div>
      <div className="flex flex-wrap items-center justify-between gap-2 py-2 text-sm">
        <span className="font-medium">{t("settings.summaries.quotaLabel")}</span>
        <span>
          {!cloud
            ? t("settings.system.checking")
            : !cloud.logged_in
              ? t("settings.summaries.quotaLogin")
              : typeof cloud.remaining_today !== "number" || typeof cloud.limit !== "number"
                ? t("settings.summaries.quotaCheckError")
                : t("settings.summaries.quotaLeft", { remaining: cloud.remaining_today, limit: cloud.limit }) +
                  (cloud.reset_at
                    ? " " + t("settings.summaries.quotaResets", { date: formatDateTime(cloud.reset_at) })
                    : "")}
        </span>
      </div>
    </SettingsSection>
  );
}

const providers = [
  { id: "ollama", title: "settings.summaries.providerOllama", desc: "settings.summaries.providerOllamaDesc" },
  { id: "parlox-cloud", title: "settings.summaries.providerCloud", desc: "settings.summaries.providerCloudDesc" },
  { id: "openai", title: "setup.options.llm", desc: "settings.summaries.providerLlmDesc" },
] as const;

export function SummariesPage() {
  const { t } = useTranslation();
  const doc = useSettingsDocument();
  const saver = useConfigSaver(doc);
  const settings = doc.settings;
  const stored = settings?.summary?.provider ?? "";
  const summary = usePolledResource(api.summaryStatus, {
    enabled: settings !== null,
    interval: stored === "ollama" ? 5000 : undefined,
    condition: (s) => !(s?.provider === "ollama" && s.ready),
  });
  const translation = usePolledResource(api.translationStatus, { enabled: settings !== null });
  const [pendingCloud, setPendingCloud] = useState(false);
  const shown = pendingCloud ? "parlox-cloud" : stored;
  const status = summary.data?.provider === stored ? summary.data : undefined;
  const announcement = useChangeAnnouncement(
    stored === "ollama" && status
      ? [
          status.ready ? t("settings.summaries.setupReady") : status.reason || t("settings.summaries.setupNotReady"),
          status.ollama.reachable
            ? t("settings.summaries.setupOllamaFound")
            : t("settings.summaries.setupOllamaNotRunning"),
        ].join(" ")
      : "",
  );

  return (
    <PageFrame title={t("settings.nav.summaries")} description={t("settings.summaries.topDesc")}>
      <LoadState
        loading={doc.loading}
        error={doc.error !== undefined ? t("settings.summaries.loadError", { error: doc.error }) : undefined}
        loadingText={t("settings.summaries.loading")}
        onRetry={doc.reload}
      />
      {settings ? (
        <>
          <SettingsSection title={t("settings.summaries.writeSummariesWith")}>
            <p id="summary-provider-help" className="sr-only">
              {t("settings.summaries.providerHelp")}
            </p>
            <OptionGroup
              label={t("settings.summaries.writeSummariesWith")}
              describedBy="summary-provider-help"
              value={shown}
              onChange={(id) => {
                if (id === "parlox-cloud" && !settings.summary?.cloud_consent) {
                  setPendingCloud(true);
                  return;
                }
                void saver.put(choiceChange(settings, "summaries", id)).then((ok) => ok && summary.refresh());
              }}
            >
              {providers
                .filter((p) => isOffered(settings.setup, "summaries", p.id))
                .map((p) => (
                  <OptionCard
                    key={p.id}
                    group="summary-provider"
                    value={p.id}
                    title={t(p.title)}
                    description={t(p.desc)}
                    extra={p.id === "parlox-cloud" ? t("settings.summaries.cloudPrivacy") : undefined}
                  />
                ))}
            </OptionGroup>
            <SaveStatus state={saver.state} error={saver.error} />
            {summary.error !== undefined ? (
              <p role="alert" className="text-sm text-destructive">
                {t("settings.summaries.statusCheckError", {
                  error: summary.error,
                  check: t("settings.translation.checkAgain"),
                })}
              </p>
            ) : null}
            <div className="flex flex-wrap items-center gap-2 rounded-md border px-3 py-2 text-sm">
              <span className="font-medium">{t("settings.summaries.statusLabel")}</span>
              <Badge tone={status ? (status.ready ? "ok" : "warn") : "muted"}>
                {!status
                  ? t("settings.system.checking")
                  : status.ready
                    ? t("getStarted.ready")
                    : t("settings.summaries.notReady")}
              </Badge>
              <span className="min-w-0 flex-1 basis-48">
                {!status
                  ? t("settings.system.checking")
                  : status.ready
                    ? t("settings.summaries.statusReady")
                    : status.reason || t("settings.summaries.notReadyYet")}
              </span>
              <Button size="sm" variant="outline" disabled={summary.checking} onClick={summary.refresh}>
                {t("settings.translation.checkAgain")}
              </Button>
            </div>
            <StatusText className="sr-only">{announcement}</StatusText>
          </SettingsSection>
          {stored === "ollama" ? (
            <OllamaSteps doc={doc} status={status} translation={translation.data} refresh={summary.refresh} />
          ) : null}
          {stored === "parlox-cloud" ? <CloudRows status={status} /> : null}
          {stored === "openai" ? (
            <SettingsSection title={t("setup.options.llm")} description={t("settings.summaries.llmDesc")}>
              <p className="text-sm text-muted-foreground">{t("settings.summaries.llmShared")}</p>
              <LlmProviderBlock doc={doc} idPrefix="summary-llm" onChange={summary.refresh} />
            </SettingsSection>
          ) : null}
          <CloudConsentDialog
            open={pendingCloud}
            select
            onOpenChange={(open) => {
              if (!open) setPendingCloud(false);
            }}
            onAccepted={(saved) => {
              doc.answer(doc.begin(), saved);
              summary.refresh();
            }}
          />
        </>
      ) : null}
    </PageFrame>
  );
}
