// Asks before transcripts go to Parlox Cloud for summaries, and stores the
// answer (and, when `select` is set, Parlox Cloud as the summary provider).
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ConfirmDialog } from "@/components/ui/confirm-dialog";
import { api, errorText } from "@/lib/api";
import { useConfigState } from "@/lib/stores";
import type { Settings } from "@/lib/types";

export function CloudConsentDialog(props: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onAccepted: (saved: Settings) => void;
  select?: boolean;
}) {
  const { t } = useTranslation();
  const { config } = useConfigState();
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string>();
  // Set before the request goes out, so a second click or Enter in the same
  // frame cannot send it twice.
  const running = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const confirm = () => {
    if (running.current) return;
    running.current = true;
    setPending(true);
    setError(undefined);
    const summary = props.select ? { cloud_consent: true, provider: "parlox-cloud" } : { cloud_consent: true };
    api.saveSettings({ summary }).then(
      (saved) => {
        running.current = false;
        if (!alive.current) return;
        setPending(false);
        props.onAccepted(saved);
        props.onOpenChange(false);
      },
      (e: unknown) => {
        running.current = false;
        if (!alive.current) return;
        setPending(false);
        setError(t("settings.summaries.consentSaveError", { error: errorText(e) }));
      },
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
