// The cloud account section: sign-up, log-in with its second steps and
// recovery while signed out; the account, sync and security rows while signed
// in. Every operation goes through the local service's cloud routes; the page
// keeps passwords and codes only in its own state while a form needs them.
import { useCallback, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { RecoveryCodeDialog } from "@/components/RecoveryCodeDialog";
import { Button } from "@/components/ui/button";
import { useFocusLanding } from "@/hooks/useFocusLanding";
import { useLatestRequest } from "@/hooks/useLatestRequest";
import { usePoll } from "@/hooks/usePoll";
import { api, errorText } from "@/lib/api";
import type { CloudStatus } from "@/lib/types";
import { SignedIn } from "./cloud/SignedIn";
import { SignedOut } from "./cloud/SignedOut";
import { LoadState, PageFrame } from "./PageFrame";

const statusPollMs = 30_000;

interface Recovery {
  code: string;
  notice?: string;
}

export function CloudPage() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<CloudStatus>();
  const [loadError, setLoadError] = useState<string>();
  const [recovery, setRecovery] = useState<Recovery | null>(null);
  // The form error the signed-in view hands to the signed-out forms when the
  // session ends.
  const [endedMessage, setEndedMessage] = useState<string>();
  // Only the latest status read is shown, and an account action drops the
  // read still on its way.
  const reads = useLatestRequest();

  // Settles once the answer is shown (or dropped); it never fails.
  const statusRead = useCallback((): Promise<void> => {
    const signal = reads.next();
    return api.cloudStatus(signal).then(
      (s) => {
        if (signal.aborted) return;
        setStatus(s);
        setLoadError(undefined);
        if (s.logged_in) setEndedMessage(undefined);
      },
      (e: unknown) => {
        if (signal.aborted) return;
        setLoadError(errorText(e));
      },
    );
  }, [reads]);
  const readStatus = useCallback(() => void statusRead(), [statusRead]);
  const dropReads = reads.drop;
  // The service has signed this computer out (a log-out, or a session the
  // cloud ended): the log-in forms show at once rather than when the status
  // read that follows answers, so a form the user opens meanwhile is not swapped
  // out from under them, and no read sent before now is shown.
  const signedOut = useCallback(
    (message?: string) => {
      setEndedMessage(message);
      setStatus((s) => (s?.logged_in ? { logged_in: false, api_base_url: s.api_base_url, account_stored: true } : s));
      readStatus();
    },
    [readStatus],
  );

  // Read when the page opens, then 30 s after each answer while the page is
  // open, whether or not the window is visible.
  usePoll(statusRead, { onAnswer: () => undefined }, statusPollMs, "status");

  const showRecovery = useCallback((code: string, notice?: string) => setRecovery({ code, notice }), []);

  // Signing in or out replaces the form that held the focus: it lands on the
  // account line of the signed-in view, or on the e-mail field of the log-in
  // form, and so after the recovery code dialog when what held it has gone.
  const landingRef = useRef<HTMLElement>(null);
  const landing = () => landingRef.current;
  useFocusLanding(status?.logged_in, landing);

  return (
    <PageFrame
      title={t("settings.nav.cloudSync")}
      description={`${t("settings.cloudSync.privacyIntro")} ${t("settings.cloudSync.summaryNote")}`}
    >
      {status === undefined ? (
        <LoadState
          loading={loadError === undefined}
          error={loadError !== undefined ? t("settings.cloudSync.loadError", { error: loadError }) : undefined}
          loadingText={t("settings.cloudSync.loading")}
          onRetry={() => {
            setLoadError(undefined);
            readStatus();
          }}
        />
      ) : (
        <>
          {loadError !== undefined ? (
            <div role="alert" className="flex flex-wrap items-center gap-2">
              <p className="text-sm break-words text-destructive">
                {t("settings.cloudSync.loadError", { error: loadError })}
              </p>
              <Button variant="outline" size="sm" onClick={readStatus}>
                {t("common.tryAgain")}
              </Button>
            </div>
          ) : null}
          {status.logged_in ? (
            <SignedIn
              status={status}
              readStatus={readStatus}
              dropReads={dropReads}
              onRecoveryCode={showRecovery}
              onSignedOut={signedOut}
              landingRef={landingRef}
            />
          ) : (
            <SignedOut
              readStatus={readStatus}
              dropReads={dropReads}
              onRecoveryCode={showRecovery}
              dialogOpen={recovery !== null}
              initialError={endedMessage}
              landingRef={landingRef}
            />
          )}
        </>
      )}
      <RecoveryCodeDialog
        code={recovery?.code ?? null}
        notice={recovery?.notice}
        onAcknowledged={() => setRecovery(null)}
        landing={landing}
      />
    </PageFrame>
  );
}
