import { useTranslation } from "react-i18next";
import { ProviderOptionCard } from "@/components/ModuleCards";
import {
  ApiKeyRow,
  OptionGroup,
  SaveStatus,
  SettingsField,
  SettingsRow,
  SettingsSection,
} from "@/components/SettingsPieces";
import { Button } from "@/components/ui/button";
import { Disclosure } from "@/components/ui/disclosure";
import { ExternalLink } from "@/components/ui/external-link";
import { type SettingsDocument, useConfigSaver, useSettingsDocument } from "@/hooks/useSettingsDocument";
import { addressAccepted } from "@/lib/addresses";
import { api } from "@/lib/api";
import { engineHint, engineLabel } from "@/lib/labels";
import {
  choiceChange,
  cloudEngineInfo,
  defaultEngineOf,
  engineKeyPatch,
  hasEngineKey,
  isCloudEngine,
  optionsFor,
  providerLabel,
} from "@/lib/options";
import { navigate } from "@/lib/router";
import type { CloudEngineId } from "@/lib/types";
import { LoadState, PageFrame } from "./PageFrame";

export const whisperSetupPage = "https://github.com/ggml-org/whisper.cpp/tree/master/examples/server";

function EngineKeyRow({ doc, engine }: { doc: SettingsDocument; engine: CloudEngineId }) {
  const { t } = useTranslation();
  const saver = useConfigSaver(doc);
  const info = cloudEngineInfo[engine];
  return (
    <ApiKeyRow
      id={`${engine}-key`}
      label={t("settings.transcription.keyLabel", { provider: providerLabel(engine) })}
      description={
        <>
          {t("settings.transcription.keyDesc", { engine: engineLabel(engine) })}{" "}
          <ExternalLink href={info.keyPage}>{t("settings.transcription.getKeyLink")}</ExternalLink>
        </>
      }
      keySet={hasEngineKey(doc.settings, engine)}
      onSave={(key) => saver.put(engineKeyPatch(engine, key))}
      onCheck={info.verifiable ? (key) => api.verifyProvider(engine, key) : undefined}
    />
  );
}

function AddressRow({
  doc,
  kind,
  label,
  description,
}: {
  doc: SettingsDocument;
  kind: "whisper" | "soniox";
  label: string;
  description: React.ReactNode;
}) {
  const { t } = useTranslation();
  const saver = useConfigSaver(doc);
  const id = `${kind}-url`;
  const stored = (kind === "whisper" ? doc.settings?.whisper_url : doc.settings?.soniox?.url) ?? "";
  return (
    <SettingsRow id={id} label={label} description={description}>
      <SettingsField
        id={id}
        type="url"
        stored={stored}
        enterSaves={false}
        describedBy={`${id}-desc`}
        placeholder={kind === "whisper" ? "http://127.0.0.1:8080" : "wss://stt-rt.soniox.com/transcribe-websocket"}
        commit={(text) => {
          if (!addressAccepted(text, kind)) {
            return t(
              kind === "whisper" ? "settings.transcription.whisperUrlError" : "settings.transcription.sonioxUrlError",
            );
          }
          if (text !== stored) void saver.put(kind === "whisper" ? { whisper_url: text } : { soniox: { url: text } });
          return undefined;
        }}
      />
      <SaveStatus state={saver.state} error={saver.error} />
    </SettingsRow>
  );
}

export function TranscriptionPage() {
  const { t } = useTranslation();
  const doc = useSettingsDocument();
  const saver = useConfigSaver(doc);
  const settings = doc.settings;
  const setup = settings?.setup;
  const engine = defaultEngineOf(settings?.engine);
  const options = optionsFor(setup, "transcription");
  const whisperAllowed = options.some((o) => o.id === "whisper");
  const sonioxAllowed = options.some((o) => o.id === "soniox");
  const otherKeys = options.filter((o) => isCloudEngine(o.id) && o.id !== engine).map((o) => o.id as CloudEngineId);
  const whisperDesc = (
    <>
      {t("settings.transcription.whisperUrlActive", { engine: engineLabel("whisper") })}{" "}
      <ExternalLink href={whisperSetupPage}>{t("settings.transcription.whisperSetupLink")}</ExternalLink>
    </>
  );
  const showAdvanced = (whisperAllowed && engine !== "whisper") || sonioxAllowed;
  const advancedLabel =
    whisperAllowed && engine !== "whisper" && sonioxAllowed
      ? t("settings.transcription.urlsLabel")
      : sonioxAllowed
        ? t("settings.transcription.sonioxUrlLabel")
        : t("settings.transcription.whisperUrlLabel");

  return (
    <PageFrame
      title={t("settings.nav.transcription")}
      description={doc.error ? t("settings.transcription.desc") : t("settings.transcription.descSaved")}
    >
      <LoadState
        loading={doc.loading}
        error={doc.error !== undefined ? t("settings.transcription.loadError", { error: doc.error }) : undefined}
        loadingText={t("settings.transcription.loading")}
        onRetry={doc.reload}
      />
      {settings ? (
        <>
          <SettingsSection
            title={t("settings.transcription.engineLabel")}
            description={t("settings.transcription.engineDescPrefix")}
          >
            {options.length > 1 ? (
              <OptionGroup
                label={t("settings.transcription.engineLabel")}
                value={engine}
                onChange={(id) => void saver.put(choiceChange(settings, "transcription", id))}
              >
                {options.map((o) => (
                  <ProviderOptionCard key={o.id} group="transcription-engine" option={o} settings={settings} />
                ))}
              </OptionGroup>
            ) : (
              <div className="flex flex-wrap items-center justify-between gap-3 rounded-md border p-3">
                <div className="min-w-0 flex-1 basis-64">
                  <p className="text-sm font-medium">{providerLabel(engine)}</p>
                  <p className="text-sm text-muted-foreground">
                    {isCloudEngine(engine) || engine === "whisper" ? engineHint(engine) : null}
                  </p>
                </div>
                <Button variant="outline" size="sm" onClick={() => navigate({ name: "settings", section: "setup" })}>
                  {t("settings.transcription.changeSetup")}
                </Button>
              </div>
            )}
            {whisperAllowed && engine === "whisper" ? (
              <AddressRow
                doc={doc}
                kind="whisper"
                label={t("settings.transcription.whisperUrlLabel")}
                description={whisperDesc}
              />
            ) : null}
            {isCloudEngine(engine) ? <EngineKeyRow key={engine} doc={doc} engine={engine} /> : null}
            {otherKeys.length ? (
              <Disclosure label={t("settings.transcription.otherKeysLabel")}>
                <p className="px-3 text-sm text-muted-foreground">{t("settings.transcription.otherKeysDesc")}</p>
                {otherKeys.map((e) => (
                  <EngineKeyRow key={e} doc={doc} engine={e} />
                ))}
              </Disclosure>
            ) : null}
            <SaveStatus state={saver.state} error={saver.error} />
          </SettingsSection>
          {showAdvanced ? (
            <SettingsSection
              title={t("settings.transcription.advancedTitle")}
              description={t("settings.transcription.advancedDesc")}
            >
              <Disclosure label={advancedLabel}>
                {whisperAllowed && engine !== "whisper" ? (
                  <AddressRow
                    doc={doc}
                    kind="whisper"
                    label={t("settings.transcription.whisperUrlLabel")}
                    description={t("settings.transcription.whisperUrlDesc")}
                  />
                ) : null}
                {sonioxAllowed ? (
                  <AddressRow
                    doc={doc}
                    kind="soniox"
                    label={t("settings.transcription.sonioxUrlLabel")}
                    description={t("settings.transcription.sonioxUrlDesc", { engine: engineLabel("soniox") })}
                  />
                ) : null}
              </Disclosure>
            </SettingsSection>
          ) : null}
        </>
      ) : null}
    </PageFrame>
  );
}
