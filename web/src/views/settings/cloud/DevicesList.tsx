// The signed-in devices of the security section: this device first, each
// with its own sign-out, and signing out all the others.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { codeOf, SecurityRow } from "@/components/CloudFields";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { ConfirmDialog } from "@/components/ui/confirm-dialog";
import { Skeleton } from "@/components/ui/skeleton";
import { StatusText } from "@/components/ui/status-text";
import { useElementsByKey } from "@/hooks/useElementsByKey";
import { useFocusLanding } from "@/hooks/useFocusLanding";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { useLatestRequest } from "@/hooks/useLatestRequest";
import { api, errorText } from "@/lib/api";
import { formatDateTime } from "@/lib/format";
import type { CloudSession } from "@/lib/types";

// A time of the device list (seconds since 1970) as date and time; nothing
// for a value that is not a time.
function deviceTime(seconds: unknown): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0) return "";
  return formatDateTime(new Date(seconds * 1000).toISOString());
}

export function DevicesList({ onSessionEnded }: { onSessionEnded: (message?: string) => void }) {
  const { t } = useTranslation();
  const [sessions, setSessions] = useState<CloudSession[]>();
  const [loadError, setLoadError] = useState<string>();
  const [rowError, setRowError] = useState<string>();
  const [notice, setNotice] = useState<string>();
  const [confirming, setConfirming] = useState(false);
  const [confirmError, setConfirmError] = useState<string>();
  const [signingOut, setSigningOut] = useState<string>();
  const { busy, run, alive } = useGuardedAction<"row" | "others">();
  const reads = useLatestRequest();
  // A row signed out takes its button, which held the focus, with it: the
  // focus goes on to the row that took its place, else to the row before.
  const rowButtons = useElementsByKey<HTMLButtonElement>();
  const signedOutAt = useRef(0);
  useFocusLanding(sessions, () => {
    const list = sessions ?? [];
    const next = list[Math.min(signedOutAt.current, list.length - 1)];
    return next ? rowButtons.get(next.id) : undefined;
  });
  // The latest hand-over, so that a new one does not read the list again.
  const sessionEnded = useRef(onSessionEnded);
  useEffect(() => {
    sessionEnded.current = onSessionEnded;
  });

  const load = useCallback(() => {
    const signal = reads.next();
    api.cloudSessions(signal).then(
      (a) => {
        if (signal.aborted) return;
        const list = a.sessions ?? [];
        setSessions([...list.filter((s) => s.current), ...list.filter((s) => !s.current)]);
      },
      (e: unknown) => {
        if (signal.aborted) return;
        // The cloud ended this computer's session (another device signed it
        // out): the page goes to the log-in form at once.
        if (codeOf(e) === "session_ended") sessionEnded.current(errorText(e));
        else setLoadError(errorText(e));
      },
    );
  }, [reads]);
  // The list is read when it is shown; actions read it again.
  useEffect(load, [load]);

  const signOut = (s: CloudSession) =>
    run("row", async () => {
      setSigningOut(s.id);
      signedOutAt.current = Math.max(0, sessions?.indexOf(s) ?? 0);
      setRowError(undefined);
      setNotice(undefined);
      try {
        const r = await api.revokeSession(s.id);
        if (!alive.current) return;
        if (r.signed_out) {
          onSessionEnded();
          return;
        }
        setSessions((list) => list?.filter((x) => x.id !== s.id));
      } catch (e) {
        if (!alive.current) return;
        const c = codeOf(e);
        if (c === "session_ended") onSessionEnded(errorText(e));
        else if (c === "session_not_found") load();
        else setRowError(t("settings.cloudSync.security.signOutError", { error: errorText(e) }));
      } finally {
        setSigningOut(undefined);
      }
    });

  const signOutOthers = () =>
    run("others", async () => {
      setConfirmError(undefined);
      try {
        const r = await api.revokeOtherSessions();
        if (!alive.current) return;
        setConfirming(false);
        setNotice(t("settings.cloudSync.security.signedOutOthers", { count: r.revoked }));
        load();
      } catch (e) {
        if (!alive.current) return;
        if (codeOf(e) === "session_ended") {
          setConfirming(false);
          onSessionEnded(errorText(e));
          return;
        }
        setConfirmError(errorText(e));
      }
    });

  const others = (sessions ?? []).some((s) => !s.current);
  return (
    <SecurityRow
      title={t("settings.cloudSync.security.devicesLabel")}
      description={t("settings.cloudSync.security.devicesDesc")}
    >
      {loadError !== undefined ? (
        <div role="alert" className="grid gap-2">
          <p className="text-sm break-words text-destructive">
            {t("settings.cloudSync.security.devicesLoadError", { error: loadError })}
          </p>
          <Button
            variant="outline"
            size="sm"
            className="w-fit"
            onClick={() => {
              setLoadError(undefined);
              load();
            }}
          >
            {t("common.tryAgain")}
          </Button>
        </div>
      ) : sessions === undefined ? (
        <div className="grid gap-2">
          <StatusText className="sr-only">{t("settings.cloudSync.security.loadingDevices")}</StatusText>
          <Skeleton className="h-10" />
          <Skeleton className="h-10" />
        </div>
      ) : (
        <ul className="grid gap-2" aria-label={t("settings.cloudSync.security.devicesLabel")}>
          {sessions.map((s) => (
            <li key={s.id} className="flex flex-wrap items-center justify-between gap-2 rounded-md border p-2">
              <div className="min-w-0 flex-1">
                <p className="flex flex-wrap items-center gap-2 text-sm">
                  <span className="truncate font-medium" title={s.device_name}>
                    {s.device_name}
                  </span>
                  {s.current ? <Badge tone="ok">{t("settings.cloudSync.security.thisDevice")}</Badge> : null}
                </p>
                {deviceTime(s.last_seen_at) ? (
                  <p className="text-xs text-muted-foreground">
                    {t("settings.cloudSync.security.lastActive", { time: deviceTime(s.last_seen_at) })}
                  </p>
                ) : null}
              </div>
              <Button
                variant="outline"
                size="sm"
                ref={rowButtons.ref(s.id)}
                busy={signingOut === s.id}
                aria-disabled={busy !== null && signingOut !== s.id}
                aria-label={t("settings.cloudSync.security.signOutDevice", { name: s.device_name })}
                onClick={() => void signOut(s)}
              >
                {signingOut === s.id
                  ? t("settings.cloudSync.security.signingOut")
                  : t("settings.cloudSync.security.signOut")}
              </Button>
            </li>
          ))}
        </ul>
      )}
      <StatusText tone="error">{rowError}</StatusText>
      <StatusText>{notice}</StatusText>
      {/* Unavailable, not disabled, when no other device is listed: the
          confirmation gives the focus back to it after signing them out. */}
      {sessions !== undefined ? (
        <Button
          variant="outline"
          size="sm"
          className="w-fit"
          aria-disabled={!others || busy !== null}
          onClick={() => {
            setConfirmError(undefined);
            setConfirming(true);
          }}
        >
          {t("settings.cloudSync.security.signOutOthers")}
        </Button>
      ) : null}
      <ConfirmDialog
        open={confirming}
        onOpenChange={setConfirming}
        title={t("settings.cloudSync.security.signOutOthersTitle")}
        description={t("settings.cloudSync.security.signOutOthersDesc")}
        confirmLabel={t("settings.cloudSync.security.signOutOthersConfirm")}
        destructive
        pending={busy === "others"}
        error={confirmError}
        onConfirm={() => void signOutOthers()}
      />
    </SecurityRow>
  );
}
