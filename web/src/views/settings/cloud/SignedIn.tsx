// The cloud account while signed in: the account with its log-out, the last
// sync with its result, and the security section (password, two-factor,
// devices). A session that ends anywhere here hands over to the page.
import { useState, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { codeOf } from "@/components/CloudFields";
import { SettingsSection } from "@/components/SettingsPieces";
import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";
import { StatusText } from "@/components/ui/status-text";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { api, errorText } from "@/lib/api";
import { cloudTime } from "@/lib/cloud";
import { bestEffort, desktop } from "@/lib/desktop";
import { formatDateTime } from "@/lib/format";
import type { CloudStatus, SyncResult } from "@/lib/types";
import { DevicesList } from "./DevicesList";
import { PasswordRow } from "./PasswordRow";
import { TwoFactorRow } from "./TwoFactorRow";

export function SignedIn({
  status,
  readStatus,
  dropReads,
  onRecoveryCode,
  onSignedOut,
  landingRef,
}: {
  status: Extract<CloudStatus, { logged_in: true }>;
  readStatus: () => void;
  dropReads: () => void;
  onRecoveryCode: (code: string, notice?: string) => void;
  onSignedOut: (message?: string) => void;
  // The account line, where the focus lands when this view takes the place of
  // the form that held it.
  landingRef: RefObject<HTMLElement | null>;
}) {
  const { t } = useTranslation();
  const [sync, setSync] = useState<SyncResult>();
  const [syncError, setSyncError] = useState<string>();
  const [logoutError, setLogoutError] = useState<string>();
  const logoutRun = useGuardedAction<"logout">();
  const syncRun = useGuardedAction<"sync">();

  const ended = (message?: string) => {
    setSync(undefined);
    setSyncError(undefined);
    onSignedOut(message);
  };

  const logOut = () =>
    logoutRun.run("logout", async () => {
      setLogoutError(undefined);
      dropReads();
      try {
        await api.cloudLogout();
        ended();
      } catch (e) {
        setLogoutError(t("settings.cloudSync.logoutError", { error: errorText(e) }));
      }
    });

  const syncNow = () =>
    syncRun.run("sync", async () => {
      try {
        const r = await api.cloudSync();
        void bestEffort(desktop.notifyCloudSyncConflict(r.conflicted?.length ?? 0));
        setSync(r);
        setSyncError(undefined);
        readStatus();
      } catch (e) {
        if (codeOf(e) === "session_ended") {
          ended(errorText(e));
          return;
        }
        setSync(undefined);
        setSyncError(t("settings.cloudSync.syncError", { error: errorText(e) }));
      }
    });

  const since = cloudTime(status.logged_in_at);
  const last = cloudTime(status.last_sync_at);
  const conflicts = sync?.conflicted ?? [];
  const failed = sync?.failed ?? [];
  const loggingOut = logoutRun.busy !== null;
  // While the log-out is on its way nothing else on the account can be started:
  // the view goes with the session. The Log out button itself stays busy, and
  // keeps the focus.
  return (
    <div className="min-w-0 space-y-6">
      <SettingsSection title={t("settings.cloudSync.accountLabel")}>
        <div className="flex flex-wrap items-center justify-between gap-3">
          <div
            ref={(el) => {
              landingRef.current = el;
            }}
            tabIndex={-1}
            className="min-w-0 rounded-sm focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-ring"
          >
            <p className="text-sm text-muted-foreground">
              {since
                ? t("settings.cloudSync.loggedInOn", { date: formatDateTime(since) })
                : t("settings.cloudSync.loggedIn")}
            </p>
            <p className="text-sm font-medium break-all" data-testid="cloud-email">
              {status.email}
            </p>
          </div>
          <Button variant="outline" size="sm" busy={loggingOut} onClick={() => void logOut()}>
            {loggingOut ? t("settings.cloudSync.loggingOut") : t("settings.cloudSync.logOut")}
          </Button>
        </div>
        <StatusText tone="error">{logoutError}</StatusText>
      </SettingsSection>
      <fieldset disabled={loggingOut} className="min-w-0 space-y-6">
        <SettingsSection title={t("settings.cloudSync.lastSyncLabel")}>
          <div className="flex flex-wrap items-center justify-between gap-3">
            <p className="text-sm" data-testid="last-sync">
              {last ? formatDateTime(last) : t("settings.cloudSync.neverSynced")}
            </p>
            <Button size="sm" busy={syncRun.busy !== null} onClick={() => void syncNow()}>
              {syncRun.busy ? <Spinner /> : null}
              {syncRun.busy ? t("settings.cloudSync.syncing") : t("settings.cloudSync.syncNow")}
            </Button>
          </div>
          <StatusText tone={syncError ? "error" : "muted"}>
            {syncError ??
              (sync
                ? [
                    t("settings.cloudSync.syncUploaded", { count: sync.pushed?.length ?? 0 }),
                    t("settings.cloudSync.syncDownloaded", { count: sync.pulled?.length ?? 0 }),
                    ...(conflicts.length ? [t("settings.cloudSync.syncConflicts", { count: conflicts.length })] : []),
                    ...(failed.length ? [t("settings.cloudSync.syncFailed", { count: failed.length })] : []),
                  ].join(" · ")
                : "")}
          </StatusText>
          {conflicts.length ? (
            <div className="space-y-1">
              <p className="text-sm">{t("settings.cloudSync.conflictNote")}</p>
              <ul className="font-mono text-sm break-all" data-testid="conflicts">
                {conflicts.map((id) => (
                  <li key={id}>{id}</li>
                ))}
              </ul>
            </div>
          ) : null}
          {failed.length ? (
            <div className="space-y-1">
              <p className="text-sm">{t("settings.cloudSync.failedNote")}</p>
              <ul className="text-sm" data-testid="sync-failed">
                {failed.map((f, i) => (
                  // A pass names a meeting once; the index keys a repeat all the same.
                  <li key={`${i}:${f.id}`} className="break-words">
                    <span className="font-mono break-all">{f.id}</span>: {f.error}
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
        </SettingsSection>
        <SettingsSection
          title={t("settings.cloudSync.security.title")}
          description={t("settings.cloudSync.security.desc")}
        >
          <div className="rounded-md border px-4">
            <PasswordRow
              email={status.email}
              onSessionEnded={ended}
              onRecoveryCode={onRecoveryCode}
              readStatus={readStatus}
            />
            <TwoFactorRow enabled={status.totp_enabled} onSessionEnded={ended} readStatus={readStatus} />
            {/* A list of its own for each session of this computer: the list
                read before a new one (a password reset with the recovery code
                makes one) names the old session as this device, and its Sign
                out would end that one and leave this computer signed in. */}
            <DevicesList key={status.logged_in_at} onSessionEnded={ended} />
          </div>
        </SettingsSection>
      </fieldset>
    </div>
  );
}
