// Asks before transcripts go to Parlox Cloud for summaries, and stores the
// answer (and, when `select` is set, Parlox Cloud as the summary provider).
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { ConfirmDialog } from "@/components/ui/confirm-dialog";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { api, errorText } from "@/lib/api";
import { useConfigState } from "@/hooks/useConfigState";
import type { Settings } from "@/lib/types";

export function CloudConsentDialog(props: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onAccepted: (saved: Settings) => void;
  select?: boolean;
}) {
  const { t } = useTranslation();
  const { config } = useConfigState();
  const [error, setError] = useState<string>();
  // Guarded before the request goes out, so a second click or Enter in the
  // same frame cannot send it twice.
  const save = useGuardedAction<"save">();
  const pending = save.busy !== null;

  const confirm = () => {
    const summary = props.select ? { cloud_consent: true, provider: "parlox-cloud" } : { cloud_consent: true };
    void save.run(
      "save",
      async () => {
        setError(undefined);
        const saved = await api.saveSettings({ summary });
        if (!save.alive.current) return;
        props.onAccepted(saved);
        props.onOpenChange(false);
      },
      (e) => setError(t("settings.summaries.consentSaveError", { error: errorText(e) })),
    );
  };

  return (
    <ConfirmDialog
      open={props.open}
      onOpenChange={(o) => {
        if (!o) setError(undefined);
        props.onOpenChange(o);
      }}
      title={t("settings.summaries.consentTitle")}
      description={
        <>
          <strong className="block font-medium text-foreground">{t("settings.summaries.cloudPrivacy")}</strong>
          <span className="mt-2 block">{t("settings.summaries.consentBody")}</span>
          {config?.setup !== "cloud" ? (
            <span className="mt-2 block">{t("settings.summaries.consentLocalHint")}</span>
          ) : null}
        </>
      }
      confirmLabel={pending ? t("settings.pieces.saving") : t("settings.summaries.consentAccept")}
      cancelLabel={t("settings.summaries.consentCancel")}
      pending={pending}
      error={error}
      onConfirm={confirm}
    />
  );
}
