// The rows of an OpenAI-compatible AI provider: preset, address or account,
// API key and models. Translation ("llm") and summaries ("openai") share them.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { type SettingsDocument, useConfigSaver } from "@/hooks/useSettingsDocument";
import { addressAccepted } from "@/lib/addresses";
import { api } from "@/lib/api";
import { endpointChangeNeedsConfirm, llmPresetOf, llmPresets, withoutTrailingSlashes } from "@/lib/llm";
import type { SettingsUpdate } from "@/lib/types";
import { ApiKeyRow, SaveStatus, SettingsField, SettingsRow } from "./SettingsPieces";
import { ConfirmDialog } from "./ui/confirm-dialog";
import { Disclosure } from "./ui/disclosure";
import { ExternalLink } from "./ui/external-link";
import { RichText } from "./ui/rich-text";
import { NativeSelect } from "@/components/ui/native-select";

type Pending = { kind: "switch"; patch: SettingsUpdate; name: string } | { kind: "move"; patch: SettingsUpdate };

export function LlmProviderBlock({
  doc,
  idPrefix,
  onChange,
}: {
  doc: SettingsDocument;
  idPrefix: string;
  onChange: () => void;
}) {
  const { t } = useTranslation();
  const presetSaver = useConfigSaver(doc);
  const modelSaver = useConfigSaver(doc);
  const keySaver = useConfigSaver(doc);
  const [pending, setPending] = useState<Pending>();
  const [confirming, setConfirming] = useState(false);
  const [confirmError, setConfirmError] = useState<string>();
  // Bumped when a confirmation is dismissed, to put the stored values back.
  const [resetCount, setResetCount] = useState(0);
  const llm = doc.settings?.llm ?? {};
  const preset = llmPresetOf(llm.preset);
  const resolved = llm.resolved ?? {};
  const keySet = doc.settings?.llm_api_key_set === true;
  const nameOf = (id: string | undefined) => {
    const p = llmPresetOf(id);
    if (!p) return t("settings.llm.presetNone");
    return p.name ?? t("settings.llm.presetCustom");
  };

  const save = async (patch: SettingsUpdate) => {
    if (await presetSaver.put(patch)) {
      onChange();
      return true;
    }
    return false;
  };
  const endpointChange = (p: Pending) => {
    if (endpointChangeNeedsConfirm(keySet, resolved.base_url)) {
      setConfirmError(undefined);
      setPending(p);
    } else void save(p.patch);
  };

  const dialogId = `${idPrefix}-preset`;
  return (
    <div className="space-y-1">
      <SettingsRow
        id={dialogId}
        label={t("settings.llm.presetLabel")}
        description={
          <>
            {t("settings.llm.presetDesc")}
            {preset?.noteKey ? <span className="mt-1 block">{t(preset.noteKey)}</span> : null}
          </>
        }
      >
        <NativeSelect
          id={dialogId}
          aria-describedby={`${dialogId}-desc`}
          compact
          className="sm:w-80"
          value={preset?.id ?? ""}
          onChange={(e) => {
            const id = e.target.value;
            if (!id || id === preset?.id) return;
            endpointChange({
              kind: "switch",
              name: nameOf(id),
              patch: { llm: { preset: id, fast_model: "", strong_model: "" } },
            });
          }}
        >
          <option value="" disabled>
            {t("settings.translation.choosePlaceholder")}
          </option>
          {llmPresets.map((p) => (
            <option key={p.id} value={p.id}>
              {nameOf(p.id)}
            </option>
          ))}
        </NativeSelect>
        <SaveStatus state={presetSaver.state} error={presetSaver.error} />
      </SettingsRow>
      {preset?.id === "custom" ? (
        <SettingsRow
          id={`${idPrefix}-base-url`}
          label={t("settings.llm.baseUrlLabel")}
          description={<RichText k="settings.llm.baseUrlDesc" />}
        >
          <SettingsField
            key={`base-${resetCount}`}
            id={`${idPrefix}-base-url`}
            type="url"
            stored={llm.base_url ?? ""}
            placeholder="https://api.example.com/v1"
            describedBy={`${idPrefix}-base-url-desc`}
            commit={(text) => {
              if (!addressAccepted(text, "llm")) return t("settings.llm.baseUrlError");
              if (withoutTrailingSlashes(text) !== withoutTrailingSlashes(llm.base_url ?? ""))
                endpointChange({ kind: "move", patch: { llm: { base_url: text } } });
              return undefined;
            }}
          />
        </SettingsRow>
      ) : null}
      {preset?.id === "cloudflare" ? (
        <SettingsRow
          id={`${idPrefix}-account`}
          label={t("settings.llm.accountLabel")}
          description={t("settings.llm.accountDesc")}
        >
          <SettingsField
            key={`account-${resetCount}`}
            id={`${idPrefix}-account`}
            stored={llm.account_id ?? ""}
            placeholder={t("settings.llm.accountPlaceholder")}
            describedBy={`${idPrefix}-account-desc`}
            commit={(text) => {
              if (!text) return t("settings.llm.accountRequired");
              if (text !== (llm.account_id ?? ""))
                endpointChange({ kind: "move", patch: { llm: { account_id: text } } });
              return undefined;
            }}
          />
        </SettingsRow>
      ) : null}
      {preset ? (
        <ApiKeyRow
          key={`key-${preset.id}`}
          id={`${idPrefix}-key`}
          label={preset.id === "cloudflare" ? t("settings.llm.tokenLabel") : t("settings.llm.keyLabel")}
          description={
            <>
              {t("settings.llm.keyDesc")}{" "}
              {preset.keyPage ? (
                <ExternalLink href={preset.keyPage}>
                  {preset.id === "cloudflare"
                    ? t("settings.llm.getToken")
                    : t("settings.llm.getKey", { provider: preset.name })}
                </ExternalLink>
              ) : null}
            </>
          }
          keySet={keySet}
          blockedReason={
            resolved.base_url
              ? undefined
              : preset.id === "cloudflare"
                ? t("settings.llm.accountFirst")
                : t("settings.llm.baseUrlFirst")
          }
          onSave={async (key) => {
            const ok = await keySaver.put({ llm: { api_key: key } });
            if (ok) onChange();
            return ok;
          }}
          onCheck={(key) => api.verifyProvider("llm", key)}
        />
      ) : null}
      {preset ? (
        <Disclosure key={`models-${preset.id}`} label={t("settings.llm.advanced")} defaultOpen={preset.id === "custom"}>
          {preset.id === "custom" ? (
            <p className="px-3 text-sm text-muted-foreground">{t("settings.llm.customModelsNeeded")}</p>
          ) : null}
          {(["fast_model", "strong_model"] as const).map((field) => {
            const id = `${idPrefix}-${field.replace("_", "-")}`;
            const stored = llm[field] ?? "";
            return (
              <SettingsRow
                key={field}
                id={id}
                label={t(field === "fast_model" ? "settings.llm.fastModelLabel" : "settings.llm.strongModelLabel")}
                description={t(field === "fast_model" ? "settings.llm.fastModelDesc" : "settings.llm.strongModelDesc")}
              >
                <SettingsField
                  id={id}
                  stored={stored}
                  describedBy={`${id}-desc`}
                  placeholder={stored === "" && resolved[field] ? resolved[field] : t("settings.llm.modelPlaceholder")}
                  commit={(text) => {
                    if (text !== stored) {
                      void modelSaver.put({ llm: { [field]: text } }).then((ok) => ok && onChange());
                    }
                    return undefined;
                  }}
                />
              </SettingsRow>
            );
          })}
          <SaveStatus state={modelSaver.state} error={modelSaver.error} />
        </Disclosure>
      ) : null}
      <ConfirmDialog
        open={pending !== undefined}
        onOpenChange={(open) => {
          if (open) return;
          setPending(undefined);
          setConfirmError(undefined);
          setResetCount((n) => n + 1);
        }}
        title={
          pending?.kind === "switch"
            ? t("settings.llm.switchTitle", { provider: pending.name })
            : t("settings.llm.moveTitle")
        }
        description={
          pending?.kind === "switch"
            ? t("settings.llm.switchBody", { previous: nameOf(preset?.id) })
            : t("settings.llm.moveBody")
        }
        confirmLabel={confirming ? t("settings.pieces.saving") : t("settings.llm.switchConfirm")}
        pending={confirming}
        error={confirmError}
        onConfirm={() => {
          if (!pending || confirming) return;
          setConfirming(true);
          void save(pending.patch).then((ok) => {
            setConfirming(false);
            if (ok) setPending(undefined);
            else setConfirmError(t("settings.pieces.saveError"));
          });
        }}
      />
    </div>
  );
}
