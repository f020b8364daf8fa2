// The System section of the desktop window: starting at log-in, notifications
// and the update controls, all through the desktop bridge.
import { RefreshCw } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { UpdateConfirmText } from "@/components/UpdateConfirmText";
import { SaveStatus, SettingsSection } from "@/components/SettingsPieces";
import { Button } from "@/components/ui/button";
import { cn } from "@/components/ui/cn";
import { StatusText } from "@/components/ui/status-text";
import { useGuardedAction } from "@/hooks/useGuardedAction";
import { useLatestRequest } from "@/hooks/useLatestRequest";
import { useActionSaver } from "@/hooks/useSettingsDocument";
import { errorText } from "@/lib/api";
import { desktop, type UpdateFeedMissing, type UpdateStatus } from "@/lib/desktop";
import { formatDateTime } from "@/lib/format";
import { useUpdateStore } from "@/hooks/useUpdateStore";
import { PageFrame } from "./PageFrame";
import { Checkbox } from "@/components/ui/checkbox";

// A flag of the shell: not read yet, read, or unreadable.
type Flag = boolean | "loading" | "unreadable";

export function SystemPage() {
  const { t } = useTranslation();
  const [version, setVersion] = useState<string | null>();
  const [autostart, setAutostart] = useState<Flag>("loading");
  const [notifications, setNotifications] = useState<Flag>("loading");
  const [lastChecked, setLastChecked] = useState("");
  // Why there is no release feed to check, once known; "" while there is one.
  const [feedMissing, setFeedMissing] = useState<UpdateFeedMissing | "">("");
  // The last manual check's status, once there has been one.
  const [checked, setChecked] = useState<UpdateStatus>();
  const checkRun = useGuardedAction<"check">();
  const checking = checkRun.busy !== null;
  const store = useUpdateStore();

  useEffect(() => {
    const settle = <T,>(p: Promise<T>, ok: (v: T) => void, failed: () => void) => p.then(ok, failed);
    void settle(desktop.getAppVersion(), setVersion, () => setVersion(null));
    void settle(
      desktop.getAutostart(),
      (on) => setAutostart(on === true),
      () => setAutostart("unreadable"),
    );
    void settle(
      desktop.getNotificationsEnabled(),
      (on) => setNotifications(on === true),
      () => setNotifications("unreadable"),
    );
    // A shell that cannot say counts as one with a feed.
    void settle(
      desktop.getUpdateFeed(),
      (why) => setFeedMissing(why === "not_configured" || why === "turned_off" ? why : ""),
      () => setFeedMissing(""),
    );
    void settle(
      desktop.getLastChecked(),
      (at) => setLastChecked(typeof at === "string" ? at : ""),
      () => setLastChecked(""),
    );
  }, []);

  const check = () =>
    checkRun.run("check", async () => {
      let status: UpdateStatus;
      try {
        status = await desktop.checkForUpdate();
      } catch (e) {
        status = {
          currentVersion: version ?? undefined,
          updateAvailable: false,
          selfInstall: false,
          error: errorText(e),
        };
      }
      setChecked(status);
      setLastChecked(status.checkedAt || new Date().toISOString());
    });

  const status = checked ?? store.status;
  const available = status?.updateAvailable === true;
  const latest = status?.latestVersion ?? "";
  // Without a feed nothing is checked, in the background or by hand: the
  // section says so as a fact, not as a failure, and promises no daily check.
  const noFeed = checked?.errorCode ?? feedMissing;
  const error = store.error ?? (noFeed ? undefined : checked?.error);
  let line: ReactNode;
  let tone: "muted" | "error" = "muted";
  if (noFeed && !error) {
    line = noFeed === "turned_off" ? t("settings.system.updatesTurnedOff") : t("settings.system.updatesNotConfigured");
  } else if (error) {
    line = error;
    tone = "error";
  } else if (store.phase === "downloading") {
    line = latest ? t("updateBanner.downloading", { version: latest }) : t("settings.system.downloading");
  } else if (store.phase === "cancelling") {
    line = t("updateBanner.cancelling");
  } else if (store.phase === "applying") {
    line = t("settings.system.applying");
  } else if (available && store.phase === "confirm") {
    // What installing does, beside the button that installs.
    line = <UpdateConfirmText />;
  } else if (available) {
    const news = latest ? t("updateBanner.available", { version: latest }) : t("settings.system.newVersionAvailable");
    line = store.notice ? `${store.notice} ${news}` : news;
  } else if (checked) {
    line = t("settings.system.upToDate");
  } else {
    line = lastChecked
      ? t("settings.system.lastChecked", { time: formatDateTime(lastChecked) })
      : t("settings.system.notCheckedYet");
  }
  const versionText = version === undefined ? "…" : version === null ? t("settings.system.unknownVersion") : version;

  return (
    <PageFrame title={t("settings.nav.system")}>
      <FlagSection
        id="system-autostart"
        title={t("settings.system.autostartTitle")}
        description={t("settings.system.autostartDesc")}
        label={t("settings.system.autostartLabel")}
        flag={autostart}
        setFlag={setAutostart}
        save={desktop.setAutostart}
        saveError={t("settings.system.settingSaveError")}
      />
      <FlagSection
        id="system-notifications"
        title={t("settings.system.notificationsTitle")}
        description={t("settings.system.notificationsDesc")}
        label={t("settings.system.notificationsLabel")}
        hint={t("settings.system.notificationsExamples")}
        flag={notifications}
        setFlag={setNotifications}
        save={desktop.setNotificationsEnabled}
        saveError={t("settings.system.notificationsSaveError")}
      />
      <SettingsSection
        title={t("settings.system.updatesTitle")}
        description={noFeed ? undefined : t("settings.system.updatesDesc")}
      >
        <div className="space-y-3 rounded-md border p-4">
          <div className="flex flex-wrap items-baseline gap-x-3 gap-y-1">
            <span className="text-sm font-medium">{t("settings.system.currentVersion")}</span>
            <span className="font-mono text-sm break-all" data-testid="app-version">
              {versionText}
            </span>
          </div>
          <div className="min-h-5">
            <StatusText tone={tone} className="break-words">
              {line}
            </StatusText>
          </div>
          <div className="flex flex-wrap gap-2">
            {available && store.phase === "idle" ? (
              status?.selfInstall === false ? (
                <Button size="sm" onClick={() => void store.openDownload()}>
                  {t("updateBanner.downloadUpdate")}
                </Button>
              ) : (
                <Button size="sm" onClick={() => void store.download()}>
                  {t("settings.system.updateNow")}
                </Button>
              )
            ) : null}
            {store.phase === "downloading" || store.phase === "cancelling" ? (
              <Button
                variant="outline"
                size="sm"
                disabled={store.phase === "cancelling"}
                onClick={() => void store.cancel()}
              >
                {store.phase === "cancelling" ? t("updateBanner.cancellingShort") : t("updateBanner.cancelDownload")}
              </Button>
            ) : null}
            {available && store.phase === "confirm" ? (
              <>
                <Button variant="ghost" size="sm" onClick={store.reset}>
                  {t("updateBanner.notNow")}
                </Button>
                <Button size="sm" onClick={() => void store.apply()}>
                  {t("settings.system.installUpdate")}
                </Button>
              </>
            ) : null}
            <Button
              variant="outline"
              size="sm"
              busy={checking}
              disabled={!checking && store.phase !== "idle" && store.phase !== "confirm"}
              onClick={() => void check()}
            >
              <RefreshCw aria-hidden className={cn("size-4", checking && "animate-spin")} />
              {checking ? t("settings.system.checking") : t("settings.system.checkForUpdates")}
            </Button>
          </div>
        </div>
      </SettingsSection>
    </PageFrame>
  );
}

// One switch of the shell: shown at once when changed, put back when the
// shell does not take it.
function FlagSection({
  id,
  title,
  description,
  label,
  hint,
  flag,
  setFlag,
  save,
  saveError,
}: {
  id: string;
  title: string;
  description: string;
  label: string;
  hint?: string;
  flag: Flag;
  setFlag: (f: Flag) => void;
  save: (on: boolean) => Promise<void>;
  saveError: string;
}) {
  const { t } = useTranslation();
  const saver = useActionSaver();
  // Only the latest change puts the box back when it fails.
  const changes = useLatestRequest();
  const change = (on: boolean) => {
    const signal = changes.next();
    setFlag(on);
    void saver
      .run(() => save(on), saveError)
      .then((ok) => {
        if (!ok && !signal.aborted) setFlag(!on);
      });
  };
  return (
    <SettingsSection title={title} description={description}>
      {flag === "loading" ? (
        <StatusText>{t("settings.system.loading")}</StatusText>
      ) : flag === "unreadable" ? (
        <StatusText tone="error">{t("settings.system.cantReadSetting")}</StatusText>
      ) : (
        <div className="flex items-start gap-3">
          <Checkbox
            id={id}
            className="mt-1"
            checked={flag}
            aria-describedby={hint ? `${id}-hint` : undefined}
            onChange={(e) => change(e.target.checked)}
          />
          <div className="min-w-0">
            <label htmlFor={id} className="text-sm font-medium">
              {label}
            </label>
            {hint ? (
              <p id={`${id}-hint`} className="text-sm text-muted-foreground">
                {hint}
              </p>
            ) : null}
          </div>
        </div>
      )}
      <SaveStatus state={saver.state} error={saver.error} />
    </SettingsSection>
  );
}
